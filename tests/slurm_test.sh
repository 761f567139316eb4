#!/usr/bin/env bash
# The README's Slurm recipe on a running one-node Slurm: munged, slurmctld and slurmd started here
# with every file in one temporary directory, the job script and the submit line taken word for
# word from the README, submitted on a directory of good sequences and one broken one, a fifth
# written once the list is taken. Every good sequence must be converted byte for byte as a plain
# run converts it, by one task, the fifth by none; the broken task must be reported failed with its
# reason, the submitter must see the array fail, and no task may be lost.
# Needs root and Debian's slurmctld, slurmd, slurm-client and munge; exits 77 (skipped) with the
# reason otherwise.
#   slurm_test.sh README DRALVEX_BINARY BATCH_BINARY EXAMPLES_DIR
set -euo pipefail
readme=$1 binary=$2 batch=$3 examples=$4
# shellcheck source=tests/script_support.sh
source "$(dirname "$0")/script_support.sh"

need_root "run the Slurm daemons"
need_tools "Debian's slurmctld, slurmd, slurm-client, munge, util-linux, iproute2" \
  munged slurmctld slurmd sbatch sinfo scontrol unshare ip timeout
# A network namespace of its own, where nothing else listens: the daemons take Slurm's usual
# ports, and another cluster of this test can run beside it.
if [ -z "${DRALVEX_SLURM_OWN_NETWORK-}" ]; then
  DRALVEX_SLURM_OWN_NETWORK=1 exec unshare --net -- "$0" "$@"
fi
# glibc's getaddrinfo(AI_ADDRCONFIG), which the daemons bind with, counts every IPv4 address but
# 127.0.0.1: without a second one the namespace would seem to have no IPv4 at all.
ip link set lo up
ip addr add 127.0.0.2/8 dev lo

make_work_dir
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# Waits until COMMAND succeeds, each daemon started so far still running; a daemon that ends or a
# deadline that passes fails the test with every log.
#   wait_for WHAT SECONDS COMMAND...
wait_for() {
  local what=$1 deadline=$((SECONDS + $2)) pid
  shift 2
  until "$@"; do
    for pid in "${pids[@]}"; do
      # An ended child stays a zombie until it is waited for.
      grep -qs '^State:[[:space:]]*[^Z]' "/proc/$pid/status" && continue
      daemon_failed "$what: the daemon of pid $pid ended"
    done
    [ "$SECONDS" -lt "$deadline" ] || daemon_failed "$what: not within $2 s"
    sleep 0.1
  done
}
daemon_failed() {
  local f
  echo "FAIL: $*"
  for f in "$work"/*.log "$work"/*.out; do
    [ -s "$f" ] && { echo "== ${f##*/}"; cat "$f"; }
  done
  exit 1
}

mkdir "$work/state" "$work/spool" "$work/jobs"
dd if=/dev/urandom bs=1024 count=1 of="$work/munge.key" status=none
chmod 400 "$work/munge.key"
munged --foreground --force --key-file="$work/munge.key" --socket="$work/munge.socket" \
  --pid-file="$work/munged.pid" --log-file="$work/munged.log" --seed-file="$work/munged.seed" \
  >"$work/munged.out" 2>&1 &
pids+=($!)

host=$(hostname -s)
export SLURM_CONF=$work/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=dralvextest
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmdUser=root
SlurmctldPort=6817
SlurmdPort=6818
AuthType=auth/munge
AuthInfo=socket=$work/munge.socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0,sched_interval=1
SelectType=select/cons_tres
ReturnToService=2
MailProg=/bin/true
MinJobAge=600
NodeName=localhost NodeHostname=$host NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
wait_for "munged's socket" 60 test -S "$work/munge.socket"
slurmctld -D -i >"$work/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -N localhost >"$work/slurmd.out" 2>&1 &
pids+=($!)
node_idle() {
  [ "$(sinfo -h -N -o %t 2>/dev/null)" = idle ]
}
wait_for "the one-node cluster to come up (node localhost idle)" 120 node_idle
echo "cluster up: $(sinfo --version), node localhost idle"

readme_block "$readme" "<!-- slurm job script, run by tests/slurm_test.sh -->" >"$work/jobs/convert.sh"
submit=$(readme_block "$readme" "<!-- slurm submit line, run by tests/slurm_test.sh -->")
[ -s "$work/jobs/convert.sh" ] && [ -n "$submit" ] || { echo "no Slurm recipe found in $readme"; exit 1; }
echo "job script:"
sed 's/^/    /' "$work/jobs/convert.sh"
echo "submit line: $submit"

commands_on_path "$binary" "$batch"
cd "$work/jobs"
good=("run 1.his" "run 2.his" "run 3.his")
example_sequences "$examples" "${good[@]}"
mkdir "$work/plain"
(cd "$work/plain" && "$binary" "$examples/sample16_sequence.his" "$examples/sample16_dark.img" \
  "$examples/sample16_direct.img" >/dev/null)

# The detector writes a fifth sequence once the list is taken, before any task has started: an
# sbatch on the PATH that writes it, then submits. Its name sorts first, so a task that took the
# list anew would take another task's sequence, and one sequence would be converted by none.
real_sbatch=$(command -v sbatch)
mkdir "$work/detector"
cat >"$work/detector/sbatch" <<EOF
#!/bin/sh
cp '$examples/sample16_sequence.his' 'run 0.his'
exec '$real_sbatch' "\$@"
EOF
chmod +x "$work/detector/sbatch"

status=0
# sbatch --wait returns once the array is done; ten minutes is far beyond what it takes here.
PATH=$work/detector:$PATH timeout 600 bash -c "$submit" >"$work/submit.out" 2>&1 || status=$?
[ "$status" != 124 ] || daemon_failed "the array did not end within 600 s"
cat "$work/submit.out"
[ "$status" -ne 0 ] || fail "the submitter saw the array succeed"
job=$(grep -o 'Submitted batch job [0-9]*' "$work/submit.out" | grep -o '[0-9]*$' || true)
[ -n "$job" ] || { echo "no job id"; exit 1; }

# Each task: its state and exit code from scontrol, its own log slurm-JOB_TASK.out.
declare -A task_of=()
for ((t = 0; t < 4; ++t)); do
  info=$(scontrol show job "${job}_$t" 2>&1 || true)
  task_state=$(grep -o 'JobState=[A-Z_]*' <<<"$info" | head -n 1)
  exit_code=$(grep -o ' ExitCode=[0-9:]*' <<<"$info" | head -n 1)
  log=slurm-${job}_$t.out
  [ -f "$log" ] || { fail "task $t left no log"; continue; }
  echo "task $t: $task_state$exit_code; its log:"
  sed 's/^/    /' "$log"
  if grep -q -F 'broken.his' "$log"; then
    task_of[broken]=$t
    [ "$task_state" = JobState=FAILED ] || fail "broken task $t is $task_state"
    [ "$exit_code" = " ExitCode=1:0" ] || fail "broken task $t has$exit_code"
    grep -q -x -F "$broken_listed" "$log" || fail "broken task $t does not say why"
  else
    [ "$task_state" = JobState=COMPLETED ] || fail "task $t is $task_state"
    grep -q -x -F 'dralvex-batch: 1 of 1 sequences converted' "$log" || fail "task $t: no count"
  fi
done
[ -n "${task_of[broken]+x}" ] || fail "no task converted broken.his"
for name in "${good[@]}"; do
  count=$(sed 's/ in [0-9.]* s$//' slurm-"${job}"_*.out |
    grep -c -x -F "dralvex-batch: $name: 4 frames converted" || true)
  [ "$count" -eq 1 ] || fail "$name: converted by $count tasks, not one"
done
[ ! -e "run 0" ] || fail "run 0.his, written after the list was taken, was converted"
for name in "${good[@]}"; do
  dir=${name%.his}
  for f in "$work"/plain/a*.tif; do
    cmp -s "$f" "$dir/${f##*/}" || fail "$dir/${f##*/} is not the plain run's file"
  done
done
[ "$(ls "$work/jobs" | grep -c '^slurm-')" -eq 4 ] || fail "not one log per task"
verdict "slurm recipe"
