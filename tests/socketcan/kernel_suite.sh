#!/bin/sh
# The SocketCAN library's cases on a real kernel, run once inside the VM
# (tests/kernel/boot_vm.sh) from /out. Each case leaves its traces, logs,
# standard error and exit statuses in /out/<case>/; the host's test program
# checks them. Models run with tarnsim and the deliverables from /tarn/bin,
# bound to the SocketCAN library through LD_LIBRARY_PATH; can-utils are the
# other nodes on the bus. busybox's sh prefers its own applets, so iproute2's
# ip is called by its path.

BIN=/tarn/bin
MODELS=/tarn/models
IP=/usr/bin/ip

# tarnsim with the SocketCAN library: case, model (in /tarn/models, or a
# path without .toml), then tarnsim's options.
# Its standard error goes to <case>/<model>.stderr, its exit status to
# <case>/<model>.status, its trace to <case>/<model>.csv.
tarnsim() {
  case=$1 file=$MODELS/$2.toml model=$2
  case $2 in /*) file=$2.toml model=$(basename "$2") ;; esac
  shift 2
  LD_LIBRARY_PATH=$BIN/socketcan "$BIN/tarnsim" run "$file" --out "$case/$model.csv" "$@" \
    2>"$case/$model.stderr"
  echo $? >"$case/$model.status"
}

# The same in the background, for a model that runs until stop_model ends
# it: tarnsim then ends the run after its step and writes the trace so far
# (exit status 143). So a model waits as long as its traffic takes, however
# slow the guest.
start_model() {
  case=$1 file=$MODELS/$2.toml model=$2
  shift 2
  LD_LIBRARY_PATH=$BIN/socketcan "$BIN/tarnsim" run "$file" --out "$case/$model.csv" "$@" \
    2>"$case/$model.stderr" &
  model_pid=$!
  model_status=$case/$model.status
}
stop_model() {
  sleep "$1"
  kill -TERM $model_pid
  wait $model_pid
  echo $? >"$model_status"
}

# Waits until N sockets of tarn's library are bound to DEVICE: each asks
# for error frames, which no can-utils tool here does.
wait_channels() {
  tries=0
  while [ "$(grep -c "^ *$1 " /proc/net/can/rcvlist_err)" -lt "$2" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 400 ]; then
      echo "no $2 channels on $1 after 20 s"
      return 1
    fi
    sleep 0.05
  done
}

# candump -L of one interface in the background, into <case>/candump.log.
record() {
  candump -L "$2" >"$1/candump.log" &
  recorder=$!
  sleep 0.3
}
stop_recording() {
  sleep 0.3
  kill $recorder
  wait $recorder 2>/dev/null
}

. /tarn/params

for i in 0 1 2 3 4 5 6 7 8 9 11 13 14 15 16; do
  $IP link add dev vcan$i type vcan && $IP link set vcan$i up || echo "vcan$i could not be made"
done
$IP link set vcan5 down
# vcan16 carries CAN FD frames: Debian's kernel makes a vcan so, said here
# so the case holds on any kernel.
$IP link set vcan16 down && $IP link set vcan16 mtu 72 && $IP link set vcan16 up || echo "vcan16 could not carry FD frames"
$IP link set can0 type can bitrate 500000 && $IP link set can0 up || echo "can0 could not be brought up"
$IP link set can1 type can bitrate 500000 && $IP link set can1 up || echo "can1 could not be brought up"

# ---- fetch: frames of every kind from cansend and cangen reach tarn_fetch ----
mkdir fetch
record fetch vcan0
TARN_CAN_INTERFACES=81=vcan0 start_model fetch fetch --realtime
wait_channels vcan0 1
for frame in 100# 101#11 102#1122 103#112233 104#11223344 105#1122334455 106#112233445566 \
  107#11223344556677 108#1122334455667788 \
  1ABCDE00# 1ABCDE01#A1 1ABCDE02#A1A2 1ABCDE03#A1A2A3 1ABCDE04#A1A2A3A4 1ABCDE05#A1A2A3A4A5 \
  1ABCDE06#A1A2A3A4A5A6 1ABCDE07#A1A2A3A4A5A6A7 1ABCDE08#A1A2A3A4A5A6A7A8 00000005#05 \
  7FF#R 7FE#R3 7FD#R8 1FFFFFFF#R 1FFFFFFE#R2 1FFFFFFD#R8 000#00 7FF#FFFFFFFFFFFFFFFF; do
  cansend vcan0 $frame
done
cangen vcan0 -n 25 -g 5
cangen vcan0 -n 25 -g 5 -e
cangen vcan0 -n 10 -g 5 -R
cangen vcan0 -n 10 -g 5 -e -R
stop_model 3  # 97 frames, one read a step, most during the traffic
stop_recording

# ---- send: tarn_send's frames on the bus exactly, one per step ----
mkdir send
record send vcan1
TARN_CAN_INTERFACES=81=vcan1,82=vcan1 tarnsim send send --realtime
stop_recording

# ---- processes: two tarnsim processes on one vcan ----
mkdir processes
TARN_CAN_INTERFACES=81=vcan2 start_model processes counter_fetch --realtime
wait_channels vcan2 1
TARN_CAN_INTERFACES=81=vcan2 tarnsim processes counter_send --realtime
stop_model 1

# ---- filters: random ranges, random identifiers, against candump's log ----
mkdir filters
record filters vcan3
TARN_CAN_INTERFACES=81=vcan3,82=vcan3,83=vcan3,84=vcan3,85=vcan3,86=vcan3 start_model filters filters --realtime
wait_channels vcan3 6
sleep 0.2  # the filters are set in the model's first step
for frame in $BOUNDARY_FRAMES; do
  cansend vcan3 $frame
done
cangen vcan3 -n 300 -g 2
cangen vcan3 -n 300 -g 2 -e
stop_model 3  # at most 308 frames a channel, four read a step
stop_recording

# ---- overrun: a flood against one frame a step ----
mkdir overrun
TARN_CAN_INTERFACES=81=vcan4,82=vcan4 start_model overrun overrun --realtime
wait_channels vcan4 2
cangen vcan4 -g 0 -n 2000 -I i -L 8 -D i
echo "flood sent" >overrun/flood.done
wait $model_pid  # 200 steps: the reset at step 150 comes 3 s after the start, well after the flood
echo $? >"$model_status"

# ---- interfaces: missing, down, unnamed, no CAN interface, malformed; down, gone and back mid-run ----
mkdir interfaces
TARN_CAN_INTERFACES=81=nosuch0,82=vcan6,83=vcan5,85=lo tarnsim interfaces open_each
for f in csv stderr status; do mv interfaces/open_each.$f interfaces/named.$f; done
TARN_CAN_INTERFACES='81=vcan6;82=vcan7' tarnsim interfaces open_each
for f in csv stderr status; do mv interfaces/open_each.$f interfaces/malformed.$f; done
TARN_CAN_INTERFACES=81=vcan8,82=vcan9 start_model interfaces updown --realtime
wait_channels vcan8 1
wait_channels vcan9 1
sleep 0.6
$IP link set vcan8 down
$IP link del dev vcan9
sleep 0.6
$IP link set vcan8 up
$IP link add dev vcan9 type vcan
$IP link set vcan9 up
stop_model 0.8

# ---- rename: the channel's interface renamed, its old name given to another that is down ----
mkdir rename
TARN_CAN_INTERFACES=81=vcan11 start_model rename rename --realtime
wait_channels vcan11 1
sleep 0.4
$IP link set vcan11 down
$IP link set vcan11 name vcan12
$IP link set vcan12 up
$IP link add dev vcan11 type vcan
sleep 0.4
for frame in 5A1#01 5A2#02 5A3#03; do
  cansend vcan12 $frame
  sleep 0.1
done
stop_model 0.4

# ---- pause: interfaces down and up, and deleted and made anew, while no operation runs ----
# 81 and 83 to 87 on vcan14, which is deleted and made anew; 88 on vcan15,
# the marker; 81 and 82 of the other process on vcan13, down and up, with
# two frames sent on it before the processes go on, and its 83 on vcan15.
mkdir pause
TARN_CAN_INTERFACES=81=vcan14,83=vcan14,84=vcan14,85=vcan14,86=vcan14,87=vcan14,88=vcan15 start_model pause pause_gone --realtime
gone_pid=$model_pid gone_status=$model_status
TARN_CAN_INTERFACES=81=vcan13,82=vcan13,83=vcan15 start_model pause pause_down --realtime
down_pid=$model_pid down_status=$model_status
wait_channels vcan14 6
wait_channels vcan15 2
wait_channels vcan13 2
sleep 0.4
cangen vcan14 -n 10 -g 0 -I 300 -L 1  # channel 85 takes them into its batch, one read a step
sleep 0.1
kill -STOP $gone_pid $down_pid
$IP link del dev vcan14
$IP link add dev vcan14 type vcan
$IP link set vcan14 up
$IP link set vcan13 down
$IP link set vcan13 up
cansend vcan13 5A5#01
cansend vcan13 5A5#02
cansend vcan15 0AA#01
sleep 0.1
kill -CONT $gone_pid $down_pid
sleep 0.6
kill -TERM $gone_pid $down_pid
wait $gone_pid
echo $? >"$gone_status"
wait $down_pid
echo $? >"$down_status"

# ---- fd: CAN FD frames among classic ones on a vcan that carries both ----
mkdir fd
record fd vcan16
TARN_CAN_INTERFACES=81=vcan16 start_model fd fd --realtime
wait_channels vcan16 1
for frame in 100#01 1F0##1.11 101#02 1F1##0.1122334455667788 1F2##1.A1A2A3A4A5A6A7A8A9AAABACADAEAF 102#03 1F3##1 103#04; do
  sleep 0.1
  cansend vcan16 $frame
done
stop_model 0.4
stop_recording

# ---- operations: each one's system calls, and no allocation ----
# (LeakSanitizer, in the sanitizers' build, cannot work under strace.)
mkdir operations
ASAN_OPTIONS=detect_leaks=0 TARN_CAN_INTERFACES=81=vcan6,82=vcan6 strace -o operations/strace.log /tarn/operations_probe vcan6 \
  >operations/answers 2>operations/stderr
echo $? >operations/status

# ---- bitrate: real controllers (QEMU's SJA1000) with bit timing ----
mkdir bitrate
record bitrate can1
tarnsim bitrate bitrate --realtime
stop_recording

# ---- opening: a controller that is error passive before the channel opens ----
# An slcan adapter played by slcan_peer, which tells the kernel's driver the
# controller is error passive once the interface is up: no error frame
# reaches the channel after it opens.
mkdir opening
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
/tarn/slcan_peer sp128128 >opening/peer.out 2>opening/peer.stderr &
peer=$!
tries=0
while ! [ -s opening/peer.out ] && [ $tries -lt 100 ]; do tries=$((tries + 1)); sleep 0.05; done
$IP link set "$(head -n 1 opening/peer.out)" name slcan0
$IP link set slcan0 up
tries=0
while ! $IP -d link show slcan0 | grep -q ERROR-PASSIVE && [ $tries -lt 100 ]; do tries=$((tries + 1)); sleep 0.05; done
$IP -d link show slcan0 >opening/link
TARN_CAN_INTERFACES=81=slcan0 tarnsim opening opening
kill $peer
wait $peer 2>/dev/null

# ---- bus state: error frames injected on vcan ----
mkdir busstate
TARN_CAN_INTERFACES=81=vcan0 start_model busstate busstate --realtime
wait_channels vcan0 1
# Warning, error passive, bus off, restarted, warning, active, no
# acknowledgement, the controller's receive buffer overflowing.
for frame in 20000004#0008000000000000 20000004#0020000000000000 20000040#0000000000000000 \
  20000100#0000000000000000 20000004#0004000000000000 20000004#0040000000000000 20000020#0000000000000000 \
  20000004#0001000000000000; do
  sleep 0.3
  cansend vcan0 $frame
done
stop_model 0.5

# ---- examples: the stand-in's examples on one vcan, for their golden traces ----
mkdir examples
for example in $EXAMPLES; do
  TARN_CAN_INTERFACES=81=vcan7,82=vcan7,83=vcan7,84=vcan7,85=vcan7,86=vcan7,87=vcan7,88=vcan7 \
    tarnsim examples /tarn/examples/$example
done
