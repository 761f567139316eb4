// Every status the readers and the driver can report, by name, so a grep for a number finds its
// meaning. The values are part of the command's interface: they appear in "something wrong --
// return value is %d".
#pragma once

namespace status {

constexpr int ok = 0;

// Both readers.
constexpr int cannot_open = -10;           // input file cannot be opened
constexpr int comment_alloc_failed = -12;  // comment buffer cannot be allocated
constexpr int comment_short = -13;         // file ends inside the comment
constexpr int buffer_alloc_failed = -15;   // a sample buffer cannot be allocated

// Calibration image reader.
constexpr int vorna_header_short = -1;  // fewer than 64 header bytes
constexpr int not_vorna = -11;          // file does not begin with "IM"
constexpr int vorna_samples_short = 1;  // fewer samples than width x height

// HIS sequence reader.
constexpr int frame_samples_short = -14;  // file ends inside a frame's sample data
constexpr int his_header_short = -21;     // fewer than 64 header bytes (or no further frame)
constexpr int his_negative_size = -22;    // width or height negative as a signed 16-bit value
constexpr int frame_mismatch =
    -23;  // frame's pixel type or pixel count differs from the first header's

// Driver.
constexpr int write_failed = -30;     // an output file cannot be created or written completely
constexpr int plane_too_small = -31;  // a calibration image has fewer pixels than a frame

}  // namespace status

// Process exit statuses of the command.
namespace exit_status {
constexpr int success = 0;
constexpr int failure = -1;  // bad arguments or any reported status (shell shows 255)
constexpr int reopen_failed =
    -10;                          // sequence cannot be opened again for the frame loop (shell: 246)
constexpr int out_of_memory = 1;  // a buffer of the driver cannot be allocated
}  // namespace exit_status
