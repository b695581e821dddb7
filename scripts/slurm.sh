#!/usr/bin/env bash
# A one-node Slurm cluster on this machine's loopback, for the tests and
# benchmarks that run kandu's parts as Slurm jobs.
#
#   bash scripts/slurm.sh run [DIR] -- COMMAND...
#       installs Slurm and munge when missing (apt-get, as root), starts
#       munged, slurmctld and slurmd for one node with this machine's cores
#       and memory (`slurmd -C`), listening on 127.0.0.1 only, with every
#       file (key, sockets, state, spool, logs, job logs) under DIR
#       (default build/slurm); waits until sinfo shows the node idle; runs
#       COMMAND with SLURM_CONF set; stops everything it started on exit,
#       whatever the exit (a trap on EXIT, INT and TERM), and exits with
#       COMMAND's status (3 when the cluster did not come up).
#   bash scripts/slurm.sh start [DIR]    the same without a command: leaves
#       the daemons running and prints the line that sets SLURM_CONF
#   bash scripts/slurm.sh stop [DIR]     stops the daemons that start left
#
# The node runs jobs as root (SlurmUser=root): a test cluster on loopback.
# Process tracking without cgroups (proctrack/linuxproc, task/none), which
# containers often lack; the job's memory is sampled every second
# (jobacct_gather/linux) and a job whose resident memory exceeds its --mem
# is killed (OverMemoryKill), as a cgroup limit would. Ports: KANDU_SLURM_PORT
# (slurmctld, default 16817) and the next ones (slurmd, slurmdbd, MariaDB).
# KANDU_SLURM_CPUS gives the node fewer cores than the machine has (to run
# the tests as on a smaller machine).
# KANDU_SLURM_ACCOUNTING=1 adds job accounting, so that sacct works: a
# MariaDB server and slurmdbd, both on loopback with their data under DIR
# (apt-get installs mariadb-server and slurmdbd when missing). Without it
# the jobs are recorded in DIR/log/jobcomp.log only.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

cmd=${1:-}
shift || true
DIR="$ROOT/build/slurm"
if [ $# -gt 0 ] && [ "$1" != "--" ]; then DIR=$1; shift; fi
if [ "${1:-}" = "--" ]; then shift; fi
mkdir -p "$DIR"
DIR="$(cd "$DIR" && pwd)"
PORT=${KANDU_SLURM_PORT:-16817}
ACCOUNTING=${KANDU_SLURM_ACCOUNTING:-0}
CONF="$DIR/slurm.conf"

log() { echo "slurm.sh: $*"; }

install_missing() {
  local missing=()
  command -v munged >/dev/null || missing+=(munge)
  command -v slurmctld >/dev/null || missing+=(slurmctld slurm-client)
  command -v slurmd >/dev/null || missing+=(slurmd)
  if [ "$ACCOUNTING" = 1 ]; then
    command -v slurmdbd >/dev/null || missing+=(slurmdbd)
    command -v mariadbd >/dev/null || missing+=(mariadb-server)
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then log "not root: cannot apt-get install ${missing[*]}"; return 1; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" \
      >"$DIR/apt.log" 2>&1 ||
      { apt-get update >>"$DIR/apt.log" 2>&1 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
          "${missing[@]}" >>"$DIR/apt.log" 2>&1; } ||
      { tail -20 "$DIR/apt.log"; return 1; }
  fi
}

# stop_all: ends the daemons whose pid files are under DIR, by their pids.
stop_all() {
  local name pid i
  # Jobs first: a job's processes outlive slurmd when it is stopped.
  if [ -f "$DIR/slurmctld.pid" ] && kill -0 "$(cat "$DIR/slurmctld.pid")" 2>/dev/null; then
    if [ -n "$(SLURM_CONF="$CONF" squeue -h -o %i 2>/dev/null)" ]; then
      log "cancelling the jobs left in the queue"
      SLURM_CONF="$CONF" scancel --full --quiet $(SLURM_CONF="$CONF" squeue -h -o %i) 2>/dev/null
      for i in $(seq 100); do
        [ -z "$(SLURM_CONF="$CONF" squeue -h -o %i 2>/dev/null)" ] && break
        sleep 0.2
      done
    fi
  fi
  for name in slurmd slurmctld slurmdbd mariadbd munged; do
    pid=$(cat "$DIR/$name.pid" 2>/dev/null) || continue
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; fi
      log "stopped $name (pid $pid)"
    fi
    rm -f "$DIR/$name.pid"
  done
}

# show_jobs: one line per job that ended, from the job completion log.
show_jobs() {
  local log="$DIR/log/jobcomp.log"
  [ -s "$log" ] || { log "no job ended"; return; }
  log "$(wc -l <"$log") jobs ended:"
  sed -E 's/.*JobId=([0-9]+) .* Name=(\S*) JobState=(\S*) .* StartTime=(\S*) EndTime=(\S*) NodeList=(\S*) .* Tres=(\S*) .*/  job \1 \2 \3 \4 -> \5 on \6 \7/' "$log"
}

write_conf() {
  local node cpus mem
  node=$(hostname -s)
  # This machine's cores and memory, as slurmd sees them; 512 MB stay with
  # the system.
  cpus=$(slurmd -C | sed -n 's/.* CPUs=\([0-9]*\).*/\1/p')
  cpus=${KANDU_SLURM_CPUS:-$cpus}
  mem=$(slurmd -C | sed -n 's/.* RealMemory=\([0-9]*\).*/\1/p')
  mem=$((mem > 1024 ? mem - 512 : mem))
  mkdir -p "$DIR/state" "$DIR/spool" "$DIR/log" "$DIR/munge"
  cat >"$CONF" <<EOF
# One-node test cluster on loopback, written by scripts/slurm.sh.
ClusterName=kandu
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$PORT
SlurmdPort=$((PORT + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$DIR/munge/munge.socket
CredType=cred/munge
StateSaveLocation=$DIR/state
SlurmdSpoolDir=$DIR/spool
SlurmctldPidFile=$DIR/slurmctld.pid
SlurmdPidFile=$DIR/slurmd.pid
SlurmctldLogFile=$DIR/log/slurmctld.log
SlurmdLogFile=$DIR/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/linux
JobAcctGatherFrequency=task=1
JobAcctGatherParams=OverMemoryKill
$(if [ "$ACCOUNTING" = 1 ]; then
    echo "AccountingStorageType=accounting_storage/slurmdbd"
    echo "AccountingStorageHost=127.0.0.1"
    echo "AccountingStoragePort=$((PORT + 2))"
    # For auth/munge this is the munge socket of the slurmdbd connection.
    echo "AccountingStoragePass=$DIR/munge/munge.socket"
  else
    echo "AccountingStorageType=accounting_storage/none"
  fi)
JobCompType=jobcomp/filetxt
JobCompLoc=$DIR/log/jobcomp.log
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
# A job that asks for no memory gets 2 GB a core, not the whole node.
DefMemPerCPU=2048
SchedulerType=sched/backfill
ReturnToService=2
MpiDefault=none
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=30
KillWait=5
Waittime=0
NodeName=$node NodeAddr=127.0.0.1 NodeHostname=$node CPUs=$cpus RealMemory=$mem State=UNKNOWN
PartitionName=debug Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
  echo "$node"
}

# start_accounting: MariaDB and slurmdbd on loopback, data under DIR/db.
start_accounting() {
  local i
  rm -rf "$DIR/db"
  mkdir -p "$DIR/db" "$DIR/log"
  log "starting MariaDB on 127.0.0.1:$((PORT + 3)) and slurmdbd on 127.0.0.1:$((PORT + 2))"
  mariadb-install-db --no-defaults --user=root --datadir="$DIR/db/data" \
    --auth-root-authentication-method=socket >"$DIR/log/mariadb-install.log" 2>&1 ||
    { log "mariadb-install-db failed"; tail -20 "$DIR/log/mariadb-install.log"; return 1; }
  mariadbd --no-defaults --user=root --datadir="$DIR/db/data" --socket="$DIR/db/mysql.sock" \
    --bind-address=127.0.0.1 --port=$((PORT + 3)) --pid-file="$DIR/mariadbd.pid" \
    --log-error="$DIR/log/mariadb.log" >/dev/null 2>&1 &
  for i in $(seq 60); do
    mariadb --no-defaults --socket="$DIR/db/mysql.sock" -e "select 1" >/dev/null 2>&1 && break
    sleep 0.5
  done
  mariadb --no-defaults --socket="$DIR/db/mysql.sock" -e "
    create user 'slurm'@'127.0.0.1' identified by 'kandu-test';
    grant all on slurm_acct_db.* to 'slurm'@'127.0.0.1';" ||
    { log "MariaDB did not start"; tail -20 "$DIR/log/mariadb.log"; return 1; }
  {
    echo "AuthType=auth/munge"
    echo "AuthInfo=socket=$DIR/munge/munge.socket"
    echo "DbdHost=localhost"
    echo "DbdAddr=127.0.0.1"
    echo "DbdPort=$((PORT + 2))"
    echo "SlurmUser=root"
    echo "PidFile=$DIR/slurmdbd.pid"
    echo "LogFile=$DIR/log/slurmdbd.log"
    echo "StorageType=accounting_storage/mysql"
    echo "StorageHost=127.0.0.1"
    echo "StoragePort=$((PORT + 3))"
    echo "StorageUser=slurm"
    echo "StoragePass=kandu-test"
    echo "StorageLoc=slurm_acct_db"
  } >"$DIR/slurmdbd.conf"
  chmod 0600 "$DIR/slurmdbd.conf"
  # slurmdbd reads the slurmdbd.conf beside SLURM_CONF.
  SLURM_CONF="$CONF" slurmdbd ||
    { log "slurmdbd did not start"; tail -20 "$DIR/log/slurmdbd.log"; return 1; }
  for i in $(seq 20); do
    SLURM_CONF="$CONF" timeout 10 sacctmgr -i add cluster kandu >/dev/null 2>&1 && break
    sleep 0.5
  done
  SLURM_CONF="$CONF" timeout 10 sacctmgr -i add account kandu cluster=kandu >/dev/null 2>&1
  SLURM_CONF="$CONF" timeout 10 sacctmgr -i add user root account=kandu cluster=kandu >/dev/null 2>&1
  SLURM_CONF="$CONF" timeout 10 sacctmgr -n list cluster format=cluster | grep -q kandu ||
    { log "slurmdbd does not answer"; tail -20 "$DIR/log/slurmdbd.log"; return 1; }
}

start_all() {
  local node i state
  install_missing || return 1
  stop_all
  # A new cluster every time: no jobs or node state from an earlier run.
  rm -rf "$DIR/state" "$DIR/spool" "$DIR/munge" "$DIR/log" "$DIR/db"
  node=$(write_conf) || return 1
  if [ ! -s "$DIR/munge.key" ]; then
    dd if=/dev/urandom of="$DIR/munge.key" bs=1024 count=1 status=none
  fi
  chmod 0600 "$DIR/munge.key"
  chmod 0700 "$DIR/munge"
  log "starting munged"
  munged --force --key-file="$DIR/munge.key" --socket="$DIR/munge/munge.socket" \
    --pid-file="$DIR/munged.pid" --log-file="$DIR/log/munged.log" \
    --seed-file="$DIR/munge/munge.seed" ||
    { log "munged did not start"; tail -5 "$DIR/log/munged.log"; return 1; }
  if [ "$ACCOUNTING" = 1 ]; then start_accounting || return 1; fi
  log "starting slurmctld on 127.0.0.1:$PORT"
  SLURM_CONF="$CONF" slurmctld -i ||
    { log "slurmctld did not start"; tail -20 "$DIR/log/slurmctld.log"; return 1; }
  log "starting slurmd for node $node"
  SLURM_CONF="$CONF" slurmd -N "$node" ||
    { log "slurmd did not start"; tail -20 "$DIR/log/slurmd.log"; return 1; }
  for i in $(seq 60); do
    state=$(SLURM_CONF="$CONF" sinfo -h -n "$node" -o %T 2>/dev/null)
    if [ "$state" = "idle" ]; then
      SLURM_CONF="$CONF" sinfo -N -o "%N %T %c %m"
      return 0
    fi
    sleep 0.5
  done
  log "the node did not become idle within 30 s (state: ${state:-none})"
  tail -20 "$DIR/log/slurmctld.log" "$DIR/log/slurmd.log"
  return 1
}

case "$cmd" in
  run)
    # batchtools lists its Slurm jobs with squeue --user=$USER: without USER
    # it sees none and takes a running job for an expired one.
    export USER=${USER:-$(id -un)}
    trap 'stop_all' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    if ! start_all; then log "the cluster did not come up"; exit 3; fi
    SLURM_CONF="$CONF" "$@"
    rc=$?
    show_jobs
    exit $rc
    ;;
  start)
    if ! start_all; then stop_all; exit 3; fi
    echo "export SLURM_CONF=$CONF"
    ;;
  stop)
    stop_all
    ;;
  *)
    echo "usage: bash scripts/slurm.sh run [DIR] -- COMMAND... | start [DIR] | stop [DIR]" >&2
    exit 2
    ;;
esac
