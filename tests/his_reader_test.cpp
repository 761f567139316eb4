// HIS sequence reader: header decoding, the sizing rule, reading a run of frames, every status
// with its message, truncation at every byte, and the rules for frames that differ from the first.
#include "readers/his_reader.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <functional>

#include "common/status.h"
#include "tests/test_support.h"

using namespace test_support;

// Where the sequence's file stands.
struct his_sequence_probe {
  // Gives -1 when the sequence holds no file, so a closed sequence can't be mistaken for one
  // standing at offset 0.
  static long offset(const his_sequence& s) {
    return s.his_file_ ? std::ftell(s.his_file_.get()) : -1;
  }
};

namespace {

// The outcome of one reader call. The two streams are kept apart because the tests check which of
// them a message went to, not just its text.
struct captured {
  int status;
  std::string out;
  std::string err;
};

// Runs f with stdout and stderr diverted and returns what it wrote beside its status. GoogleTest
// allows one capture per stream at a time, so f must not call capture itself.
template <typename F>
captured capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  captured c;
  c.status = f();
  c.out = testing::internal::GetCapturedStdout();
  c.err = testing::internal::GetCapturedStderr();
  return c;
}

// Builds n samples that differ in both bytes, so a swapped or shifted byte shows up: seed 1 gives
// 0x0001, 0x1004, 0x2007. The mask 0xFFF keeps samples within the 12 bits a packed pixel has; the
// same seed then gives 1, 4, 7.
std::vector<std::uint16_t> values(std::size_t n, std::uint16_t seed, std::uint16_t mask = 0xFFFF) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint16_t>((seed + 4099 * i) & mask);
  return v;
}

// Opens a sequence the way the driver does (header probe, sizing rule, reopen) and reads its
// frames with the same calls: header, completeness check, then pieces of `piece_pixels` pixels
// (0 for whole frames, in one read). The frame's sample data are gathered in `frame`.
struct open_sequence {
  // One record for the whole sequence: the probe fills it with the first header, and next() passes
  // the same one for every later frame.
  HIS_Header header;
  his_sequence seq;
  // Tests look at this before calling next(): unless its status is ok, the constructor has
  // allocated no buffer and opened no frames.
  captured probe;
  std::size_t piece_pixels;
  bytes frame;
  explicit open_sequence(const std::string& path, std::size_t piece = 0) : piece_pixels(piece) {
    probe = capture([&] { return seq.read_first_header(path.c_str(), header); });
    if (probe.status != status::ok) return;
    // SIZE_MAX sets no limit on a piece, so the buffer has room for a whole frame, which next()
    // counts on when piece_pixels is 0.
    EXPECT_TRUE(seq.allocate_frame_buffer(piece == 0 ? SIZE_MAX : piece));
    EXPECT_TRUE(seq.open_frames());
  }
  // Reads one frame and returns the first status that isn't ok, with the messages written on the
  // way. Each step runs only if the one before it succeeded, since the header decides how much to
  // check and how much to read.
  captured next() {
    // Cleared before the header is read, so a call that fails early leaves no samples of the frame
    // before.
    frame.clear();
    return capture([&] {
      const auto keep = [&](const his_piece& p) {
        // Items are 16-bit samples for pixel type 2 and single bytes otherwise. A 4 x 2 frame has
        // 8 items in 16 bytes as type 2, and 12 items in 12 bytes as type 6.
        const std::size_t size = header.pixel_type == 2 ? 2 * p.items : p.items;
        const auto* data = static_cast<const unsigned char*>(p.data);
        frame.insert(frame.end(), data, data + size);
      };
      his_piece piece;
      // Whole frames need a path of their own: the loop further down advances by piece_pixels and
      // would never end with 0.
      if (piece_pixels == 0) {
        // A whole frame in one read, into a frame buffer allocated for whole frames.
        int st = seq.next_frame_header(header);
        if (st == status::ok) st = seq.check_frame_in_file(header);
        const std::int64_t pixels = header.pixel_count();
        // A frame without samples or without pixels is complete once its header has passed, so it
        // returns ok and leaves `frame` empty.
        if (st != status::ok || !has_samples(header.pixel_type) || pixels <= 0) return st;
        st = seq.read_pixels(header, static_cast<std::size_t>(pixels), piece);
        if (st == status::ok && piece.items > 0) keep(piece);
        return st;
      }
      int st = seq.next_frame_header(header);
      if (st == status::ok) st = seq.check_frame_in_file(header);
      // A pixel type without samples counts as 0 pixels here, so the loop is skipped and the
      // header's status stands.
      const auto pixels =
          static_cast<std::size_t>(has_samples(header.pixel_type) ? header.pixel_count() : 0);
      // The last piece takes what is left: 9 pixels in pieces of two are read as 2, 2, 2, 2 and 1.
      // A failed piece ends the loop with its status.
      for (std::size_t done = 0; st == status::ok && done < pixels; done += piece_pixels) {
        st = seq.read_pixels(header, std::min(piece_pixels, pixels - done), piece);
        if (st == status::ok) keep(piece);
      }
      return st;
    });
  }
  // Joins two gathered bytes, low byte first, so it suits pixel type 2 and not packed data. at()
  // throws if the frame came out shorter than the test expects, instead of reading past its end.
  std::uint16_t sample(std::size_t i) const {
    return static_cast<std::uint16_t>(frame.at(2 * i) | (frame.at(2 * i + 1) << 8));
  }
};

// Whole frames, and pieces of two pixels (one packed group each), which every frame here spans.
constexpr std::size_t k_piece_sizes[] = {0, 2};

TEST(HisReader, ThreeFramesOfFourByTwoAreReadInTurnAndTheFileEndsAfterThem) {
  temp_dir dir;
  bytes file;
  std::vector<std::vector<std::uint16_t>> frames;
  for (int k = 0; k < 3; ++k) {
    // Seeds 1, 101 and 201 give each frame its own samples, so a frame read twice or out of turn
    // would not match.
    frames.push_back(values(8, static_cast<std::uint16_t>(100 * k + 1)));
    samples::append_his_frame(file, 4, 2, 2, 3, "com" + std::to_string(k) + "!", frames.back());
  }
  // Each frame takes 64 header bytes, 5 comment bytes and 8 samples of 2 bytes, 85 in all, and 3 x
  // 85 = 255.
  ASSERT_EQ(file.size(), 255u);
  write_bytes(dir.file("s.his"), file);

  for (const std::size_t piece : k_piece_sizes) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    open_sequence s(dir.file("s.his"), piece);
    ASSERT_EQ(s.probe.status, status::ok);
    EXPECT_EQ(s.header.image_count(), 3u);
    EXPECT_STREQ(s.header.comment.get(), "com0!");
    EXPECT_EQ(s.seq.frame_read_count(), 8);
    for (int k = 0; k < 3; ++k) {
      const captured c = s.next();
      ASSERT_EQ(c.status, status::ok) << k;
      EXPECT_EQ(c.out + c.err, "");
      EXPECT_STREQ(s.header.comment.get(), ("com" + std::to_string(k) + "!").c_str());
      ASSERT_EQ(s.frame.size(), 16u);
      for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s.sample(i), frames[k][i]) << k << " " << i;
    }
    // The position after the last frame equals the file size, so no byte was skipped and none was
    // left over.
    EXPECT_EQ(his_sequence_probe::offset(s.seq), 255);

    // A further frame finds the end of the file: -21, and the record keeps the last frame.
    const captured c = s.next();
    EXPECT_EQ(c.status, status::his_header_short);
    EXPECT_EQ(c.err, "Error [his header 64bytes]t\n");
    EXPECT_STREQ(s.header.comment.get(), "com2!");
    // The failed read itself closes the file; the test makes no call to do so.
    EXPECT_FALSE(s.seq.is_open());
  }
}

TEST(HisReader, HeaderFieldsAreDecodedLittleEndianAndEveryByteIsKept) {
  temp_dir dir;
  bytes raw(64);
  // Byte i holds 0xC0 + i, up to 0xFF at byte 63. No two bytes are alike, so a field decoded from
  // the wrong offset gives a wrong value.
  for (std::size_t i = 0; i < 64; ++i) raw[i] = static_cast<unsigned char>(0xC0 + i);
  // Replaces bytes 0 to 17 only. Bytes 4 and 6 start the width and height, byte 12 the pixel type,
  // and bytes 14 to 17 the image count: 0x10, 0x27, 0, 0 is 0x2710, or 10000.
  const unsigned char fields[] = {'X', 'Y', 0, 0, 3, 0, 2, 0, 1, 2, 3, 4, 2, 0, 0x10, 0x27, 0, 0};
  std::copy(std::begin(fields), std::end(fields), raw.begin());
  write_bytes(dir.file("s.his"), raw);
  HIS_Header h;
  // The header promises 3 x 2 samples and the file has none, yet the call succeeds: reading the
  // first header does not check for sample data.
  ASSERT_EQ(capture([&] {
              return his_sequence().read_first_header(dir.file("s.his").c_str(), h);
            }).status,
            0);
  EXPECT_EQ(h.id[0], 'X');
  EXPECT_EQ(h.width, 3);
  EXPECT_EQ(h.height, 2);
  EXPECT_EQ(h.field_8, 0x0201);
  EXPECT_EQ(h.field_10, 0x0403);
  EXPECT_EQ(h.pixel_type, 2);
  EXPECT_EQ(h.image_count(), 10000u);
  // Bytes 18 and 19 keep the pattern, 0xD2 and 0xD3, which read low byte first give 0xD3D2.
  EXPECT_EQ(h.field_18, 0xD3D2);
  EXPECT_EQ(h.field_20, 0xD5D4);
  EXPECT_EQ(h.field_22[0], 0xD6);
  EXPECT_EQ(h.field_22[41], 0xFF);
  // A comment of length zero is an empty string. A null comment is what the failure tests find
  // after a frame was rejected or cut.
  EXPECT_STREQ(h.comment.get(), "");

  // Leaves only byte 16 set, in the upper half of the count, so the value is 1 x 65536. A reader
  // that took just the lower 16 bits would find 0.
  raw[14] = 0;
  raw[15] = 0;
  raw[16] = 1;
  write_bytes(dir.file("s.his"), raw);
  HIS_Header h2;
  ASSERT_EQ(capture([&] {
              return his_sequence().read_first_header(dir.file("s.his").c_str(), h2);
            }).status,
            0);
  EXPECT_EQ(h2.image_count(), 65536u);
}

TEST(HisReader, SizingRuleCountsSamplesOrPackedBytes) {
  struct sizing_case {
    std::int16_t pixel_type, width, height;
    std::int32_t expected;
  };
  // Type 2 counts width x height samples. Type 6 counts packed bytes, three for two pixels,
  // rounded down: 3 x 1 pixels give 9 / 2 = 4. Type 5 has no samples and counts 0, as does a frame
  // with a side of 0.
  const sizing_case cases[] = {
      {2, 640, 480, 307200},
      {6, 4, 3, 18},
      {6, 3, 1, 4},
      {6, 2, 2, 6},
      {5, 640, 480, 0},
      {2, 0, 480, 0},
      {6, 7, 0, 0},
      {6, 32767, 32767, 1610514433},  // 3 x w x h exceeds int32; computed exactly
      {2, 32767, 32767, 1073676289},
  };
  for (const sizing_case& c : cases) {
    HIS_Header h;
    h.pixel_type = c.pixel_type;
    h.width = c.width;
    h.height = c.height;
    EXPECT_EQ(his_frame_read_count(h), c.expected)
        << c.pixel_type << " " << c.width << "x" << c.height;
  }
}

TEST(HisReader, MissingFileIsReportedOnStdout) {
  temp_dir dir;
  const std::string path = dir.file("none.his");
  HIS_Header h;
  const captured c = capture([&] { return his_sequence().read_first_header(path.c_str(), h); });
  EXPECT_EQ(c.status, status::cannot_open);
  // This message goes to stdout, unlike the other failures tested here, which write to stderr.
  EXPECT_EQ(c.out, "can not open " + path + " for input\n");
  EXPECT_EQ(c.err, "");
}

TEST(HisReader, CommentsAreReadWholeWhateverTheyHold) {
  temp_dir dir;
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold only "ab".
  std::string with_nul("ab\0cd", 5);
  // As a signed 16-bit number 40000 would be -25536, so the length has to be treated as unsigned.
  std::string long_comment(40000, 'x');  // negative as a signed 16-bit length
  bytes file;
  samples::append_his_frame(file, 2, 1, 2, 2, with_nul, {7, 8});
  samples::append_his_frame(file, 2, 1, 2, 2, long_comment, {9, 10});
  write_bytes(dir.file("s.his"), file);
  open_sequence s(dir.file("s.his"));
  ASSERT_EQ(s.probe.status, status::ok);
  ASSERT_EQ(s.next().status, status::ok);
  // Compared over five characters, since a C string comparison would stop at the NUL and miss
  // "cd".
  EXPECT_EQ(std::string(s.header.comment.get(), 5), with_nul);
  ASSERT_EQ(s.next().status, status::ok);
  EXPECT_EQ(s.header.comment_length, 40000);
  EXPECT_EQ(std::strlen(s.header.comment.get()), 40000u);
  // The right sample after the long comment shows that all 40000 bytes were consumed and the
  // samples began where they should.
  EXPECT_EQ(s.sample(1), 10);
}

// Cuts a two-frame sequence at every length: the first frame always reads, the second fails
// with the status of the piece the file ends in.
TEST(HisReader, TruncationAtEveryByteGivesTheStatusOfThePieceItEndsIn) {
  struct layout_case {
    std::int16_t pixel_type, width, height;
    // sample_bytes is the size of one frame's sample data; item_size is the unit in which the
    // short-read message counts.
    std::size_t sample_bytes, item_size;
  };
  // The sizes follow the sizing rule: 6 samples of 2 bytes are 12, 9 packed pixels are 27 / 2 = 13
  // bytes, and type 9 has no sample data even though values are passed for it.
  const layout_case layouts[] = {{2, 3, 2, 12, 2}, {6, 3, 3, 13, 1}, {9, 3, 2, 0, 1}};
  for (const layout_case& l : layouts) {
    temp_dir dir;
    const std::string path = dir.file("s.his");
    bytes full;
    const auto n = static_cast<std::size_t>(l.width * l.height);
    samples::append_his_frame(full, l.width, l.height, l.pixel_type, 2, "one", values(n, 1, 0xFFF));
    const std::size_t first = full.size();
    samples::append_his_frame(full, l.width, l.height, l.pixel_type, 2, "two!",
                              values(n, 2, 0xFFF));
    ASSERT_EQ(first, 64 + 3 + l.sample_bytes);

    // Every length twice: read in whole frames, then in pieces.
    for (std::size_t at = 0; at < 2 * full.size(); ++at) {
      // The quotient picks the piece size and the remainder the length. With 159 bytes in all, at
      // = 159 starts the second round at length 0. The length never reaches the full size, so the
      // second frame is always cut.
      const std::size_t piece = k_piece_sizes[at / full.size()];
      const std::size_t len = at % full.size();
      write_bytes(path, bytes(full.begin(), full.begin() + static_cast<long>(len)));
      open_sequence s(path, piece);
      if (len < 64) {
        EXPECT_EQ(s.probe.status, status::his_header_short) << len;
        EXPECT_EQ(s.probe.err, "Error [his header 64bytes]t\n");
        continue;
      }
      // The first comment, "one", ends at byte 67. Up to there the probe fails, and no frame is
      // ever asked for.
      if (len < 67) {
        EXPECT_EQ(s.probe.status, status::comment_short) << len;
        EXPECT_EQ(s.probe.err, "EOF found (comment)\n");
        EXPECT_FALSE(s.header.comment);
        continue;
      }
      ASSERT_EQ(s.probe.status, status::ok) << len;
      captured c = s.next();
      std::size_t frame_start = 0;
      // From this length on the first frame is whole, so the failure looked for is the second
      // frame's and offsets are counted from its start.
      if (len >= first) {
        ASSERT_EQ(c.status, status::ok) << len;
        c = s.next();
        frame_start = first;
      }
      const std::size_t into = len - frame_start;
      // The lengths of "one" and "two!", which differ so that a reader keeping the first frame's
      // length would be caught.
      const std::size_t comment = frame_start == 0 ? 3 : 4;
      // Includes 0, where the file ends exactly between the frames: a clean end gives the same
      // status as a cut header.
      if (into < 64) {
        EXPECT_EQ(c.status, status::his_header_short) << l.pixel_type << " " << len;
        EXPECT_EQ(c.err, "Error [his header 64bytes]t\n");
      } else if (into < 64 + comment) {
        EXPECT_EQ(c.status, status::comment_short) << l.pixel_type << " " << len;
        EXPECT_EQ(c.err, "EOF found (comment)\n");
        EXPECT_FALSE(s.header.comment);
      } else {
        EXPECT_EQ(c.status, status::frame_samples_short) << l.pixel_type << " " << len;
        // Counts whole items only. Five bytes into the type 2 samples this is 5 / 2 = 2, the odd
        // byte being dropped. Type 9 never gets here, as its frame is complete with its comment.
        const std::size_t items = (into - 64 - comment) / l.item_size;
        EXPECT_EQ(c.err, " Error reading at " + std::to_string(items) + "\n");
        EXPECT_FALSE(s.header.comment);
      }
      EXPECT_EQ(c.out, "");
      EXPECT_FALSE(s.seq.is_open());
    }
  }
}

TEST(HisReader, SixteenBitSampleDataBreakingOffAfter1001BytesReports500Samples) {
  temp_dir dir;
  bytes file;
  samples::append_his_frame(file, 32, 32, 2, 1, "", values(1024, 3));
  // With an empty comment the samples start at byte 64, and 1001 of their 2048 bytes remain: 500
  // whole samples and half of another.
  file.resize(64 + 1001);
  write_bytes(dir.file("s.his"), file);
  open_sequence s(dir.file("s.his"));
  const captured c = s.next();
  EXPECT_EQ(c.status, status::frame_samples_short);
  EXPECT_EQ(c.err, " Error reading at 500\n");
}

TEST(HisReader, NegativeSizesAreRejectedInTheFirstHeaderAndInFrames) {
  temp_dir dir;
  bytes file;
  // No sample data follow, so the status can come only from the header, and it comes from the
  // probe before any buffer is sized.
  samples::append_his_frame(file, -3, 2, 2, 1, "", {});
  write_bytes(dir.file("a.his"), file);
  open_sequence a(dir.file("a.his"));
  EXPECT_EQ(a.probe.status, status::his_negative_size);
  EXPECT_EQ(a.probe.err, "negative frame size in HIS header: width -3, height 2\n");
  EXPECT_FALSE(a.header.comment);

  // A later frame whose header turns negative is rejected before anything is read for it.
  file.clear();
  samples::append_his_frame(file, 2, 2, 2, 2, "x", values(4, 1));
  samples::append_his_frame(file, 2, -2, 2, 2, "y", values(4, 1));
  write_bytes(dir.file("b.his"), file);
  open_sequence b(dir.file("b.his"));
  // The bad second header does no harm yet: the probe looks at the first header only, and frame 1
  // reads normally.
  ASSERT_EQ(b.next().status, status::ok);
  const captured c = b.next();
  EXPECT_EQ(c.status, status::his_negative_size);
  EXPECT_EQ(c.err, "negative frame size in HIS header: width 2, height -2\n");
  EXPECT_FALSE(b.header.comment);
  EXPECT_FALSE(b.seq.is_open());
}

// The check before a frame's file is made counts bytes, not items: a frame short by one byte of
// its samples, or of its packed bytes, is short, and one that is all there is not.
TEST(HisReader, FrameShortByOneByteIsFoundBeforeItsPixelsAreRead) {
  struct short_case {
    std::int16_t pixel_type;
    std::size_t cut;
    int status;
    const char* message;
  };
  // A 4 x 2 frame has 16 sample bytes as type 2, and 15 hold 7 whole samples. As type 6 it has 12
  // packed bytes, and 11 are left.
  const short_case cases[] = {
      {2, 1, status::frame_samples_short, " Error reading at 7\n"},
      {6, 1, status::frame_samples_short, " Error reading at 11\n"},
      {2, 0, status::ok, ""},
      {6, 0, status::ok, ""},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pixel_type) + " cut " + std::to_string(c.cut));
    temp_dir dir;
    bytes file;
    samples::append_his_frame(file, 4, 2, c.pixel_type, 1, "a", values(8, 1, 0x0FFF));
    file.resize(file.size() - c.cut);
    const std::string path = dir.file("s.his");  // outlives the sequence, which keeps it
    write_bytes(path, file);
    his_sequence seq;
    HIS_Header header;
    ASSERT_EQ(capture([&] { return seq.read_first_header(path.c_str(), header); }).status,
              status::ok);
    ASSERT_TRUE(seq.allocate_frame_buffer(2));
    ASSERT_TRUE(seq.open_frames());
    // Passes in the short cases too, because header and comment are whole. The shortage is left
    // for the check that follows, and read_pixels is never called here.
    ASSERT_EQ(capture([&] { return seq.next_frame_header(header); }).status, status::ok);
    const captured check = capture([&] { return seq.check_frame_in_file(header); });
    EXPECT_EQ(check.status, c.status);
    EXPECT_EQ(check.err, c.message);
    // The check closes the file when it fails and must leave it open when it passes, since the
    // pixels are still to be read.
    EXPECT_EQ(seq.is_open(), c.status == status::ok);
  }
}

TEST(HisReader, FramesMustKeepTheFirstHeadersPixelTypeAndPixelCount) {
  struct change_case {
    std::int16_t pixel_type, width, height;
    int status;
    const char* message;
  };
  // Each row is the second frame, after a first of type 2 with 4 x 2 = 8 pixels. A mismatch in
  // either type or pixel count is enough: 4 x 3 has the right type but 12 pixels, while 2 x 4 has
  // 8 and passes.
  const change_case cases[] = {
      {6, 4, 2, status::frame_mismatch,
       "frame 2: pixel type 6, 4 x 2 pixels; the sequence has pixel type 2, 8 pixels per frame\n"},
      {2, 4, 3, status::frame_mismatch,
       "frame 2: pixel type 2, 4 x 3 pixels; the sequence has pixel type 2, 8 pixels per frame\n"},
      {5, 4, 2, status::frame_mismatch,
       "frame 2: pixel type 5, 4 x 2 pixels; the sequence has pixel type 2, 8 pixels per frame\n"},
      {2, 2, 4, status::ok, ""},  // same pixel count in another shape
  };
  for (const change_case& c : cases) {
    temp_dir dir;
    bytes file;
    samples::append_his_frame(file, 4, 2, 2, 2, "a", values(8, 1));
    samples::append_his_frame(file, c.width, c.height, c.pixel_type, 2, "b",
                              values(static_cast<std::size_t>(c.width * c.height), 2));
    write_bytes(dir.file("s.his"), file);
    open_sequence s(dir.file("s.his"));
    ASSERT_EQ(s.next().status, status::ok);
    const captured got = s.next();
    EXPECT_EQ(got.status, c.status) << c.pixel_type << " " << c.width << "x" << c.height;
    EXPECT_EQ(got.err, c.message);
    if (c.status == status::ok) {
      // The record takes the new frame's own shape, not the first one's, so code using width and
      // height must read them anew for each frame.
      EXPECT_EQ(s.header.width, c.width);
      EXPECT_EQ(s.header.height, c.height);
    }
  }
}

// Counted only as whole frames of the first header's layout right after the announced ones;
// anything else after them (junk, a cut frame, another layout) ends the count where it stands.
TEST(HisReader, WholeFramesAfterTheAnnouncedOnesAreCounted) {
  struct tail_case {
    const char* why;
    std::int16_t pixel_type, width, height;
    // `announced` is written into each header as the image count, while `in_file` is how many such
    // frames are really written before the tail is applied.
    std::uint32_t announced, in_file;
    std::function<void(bytes&)> tail;  // appended after the frames
    std::uint64_t expected;
  };
  // Returns a function that appends one frame. It captures by copy because it runs after this
  // call's parameters are gone. The frame's own image count is 0, which does not keep it from
  // being counted.
  const auto frame = [](std::int16_t type, std::int16_t w, std::int16_t h, const char* comment) {
    return [=](bytes& file) {
      samples::append_his_frame(file, w, h, type, 0, comment,
                                values(static_cast<std::size_t>(w * h), 7, 0x0FFF));
    };
  };
  // Expected is what follows the announced frames, such as 12 - 5 = 7. Cutting a byte off the last
  // of four frames leaves 0 beyond the three announced. The frames of type 3 give 0 although two
  // follow, since they carry no samples.
  const tail_case cases[] = {
      {"twelve frames announcing five", 2, 4, 2, 5, 12, [](bytes&) {}, 7},
      {"a count of 0 over three frames", 2, 4, 2, 0, 3, [](bytes&) {}, 3},
      {"every frame announced", 2, 4, 2, 3, 3, [](bytes&) {}, 0},
      {"40 junk bytes", 2, 4, 2, 3, 3, [](bytes& f) { f.resize(f.size() + 40, 0x55); }, 0},
      {"a frame short by one byte", 2, 4, 2, 3, 4, [](bytes& f) { f.pop_back(); }, 0},
      {"longer comments, then junk", 2, 4, 2, 1, 1,
       [&](bytes& f) {
         frame(2, 4, 2, "a much longer comment")(f);
         frame(2, 4, 2, "")(f);
         // Adds 63 zero bytes, one too few for another header, so the count stays at the two
         // frames before them.
         f.resize(f.size() + 63);
       },
       2},
      {"the same pixel count in another shape", 2, 4, 2, 1, 2, frame(2, 2, 4, "swapped"), 1},
      {"another pixel type", 2, 4, 2, 1, 2, frame(6, 4, 2, "packed"), 1},
      {"packed, odd pixel count", 6, 3, 1, 2, 5, [](bytes&) {}, 3},
      {"frames without samples", 3, 4, 2, 1, 3, [](bytes&) {}, 0},
  };
  for (const tail_case& c : cases) {
    SCOPED_TRACE(c.why);
    temp_dir dir;
    bytes file;
    for (std::uint32_t k = 0; k < c.in_file; ++k) {
      samples::append_his_frame(file, c.width, c.height, c.pixel_type, c.announced, "f",
                                values(static_cast<std::size_t>(c.width * c.height), 1, 0x0FFF));
    }
    c.tail(file);
    write_bytes(dir.file("s.his"), file);
    open_sequence s(dir.file("s.his"));
    ASSERT_EQ(s.probe.status, status::ok);
    // The announced frames are read first so that the sequence stands right behind them when it
    // counts. With 0 announced nothing is read and the count starts at the first frame.
    for (std::uint32_t k = 0; k < c.announced; ++k) ASSERT_EQ(s.next().status, status::ok) << k;
    EXPECT_EQ(s.seq.unannounced_frames(), c.expected);
  }
}

#ifndef _WIN32
// A pipe cannot be opened again at its first byte: its first header, read once, is frame 1's,
// and the frames that follow are those a regular file of the same bytes gives.
TEST(HisReader, StreamIsReadOnceWithItsFirstHeaderAsFrameOnes) {
  bytes file;
  std::vector<std::vector<std::uint16_t>> frames;
  for (int k = 0; k < 3; ++k) {
    frames.push_back(values(8, static_cast<std::uint16_t>(100 * k + 1)));
    samples::append_his_frame(file, 4, 2, 2, 3, "com" + std::to_string(k) + "!", frames.back());
  }
  // Each piece size gets a new pipe, because bytes read from a pipe are gone.
  for (const std::size_t piece : k_piece_sizes) {
    SCOPED_TRACE("piece " + std::to_string(piece));
    // The whole sequence, then the end of the stream: a second opening finds it empty.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The 255 bytes fit in the pipe's buffer, so the write finishes with no reader running. The
    // write end is closed next; while it stayed open, a read past the last frame would wait
    // instead of finding the end.
    ASSERT_EQ(::write(ends[1], file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ::close(ends[1]);
    // Names the pipe's read end by a path, as the reader opens its input by name. The descriptor
    // must stay open while that path is in use.
    const std::string path = "/dev/fd/" + std::to_string(ends[0]);
    {
      // The inner scope destroys the sequence before the pipe's read end is closed.
      open_sequence s(path, piece);
      ASSERT_EQ(s.probe.status, status::ok);
      EXPECT_STREQ(s.header.comment.get(), "com0!");
      for (int k = 0; k < 3; ++k) {
        const captured c = s.next();
        ASSERT_EQ(c.status, status::ok) << k;
        EXPECT_EQ(c.out + c.err, "");
        EXPECT_STREQ(s.header.comment.get(), ("com" + std::to_string(k) + "!").c_str());
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s.sample(i), frames[k][i]) << k << " " << i;
      }
      EXPECT_EQ(s.seq.unannounced_frames(), 0u);  // a stream is not read past its frames
      // With the write end closed, the end of the stream gives the same status as the end of a
      // regular file.
      EXPECT_EQ(s.next().status, status::his_header_short);
    }
    ::close(ends[0]);
  }
}
#endif

}  // namespace
