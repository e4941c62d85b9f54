# The private Wayland desktop of `with-test-services --wayland`, sourced by it inside its own
# dbus-run-session. Everything it starts is ended when the command returns.

wl_log() { echo "with-test-services: $*" >&2; }

# Waits up to 15 s for a path to exist.
wl_wait_for() {
  for _ in $(seq 150); do
    [ -e "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

wl_fail() {
  wl_log "$1 did not start"
  cat "$2" >&2 2>/dev/null || true
  exit 1
}

wayland_session_main() {
  local run_dir="$VELTO_WL_RUN_DIR" user=velto-wl
  local repo
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  id -u "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /usr/sbin/nologin "$user"

  # sway's socket lives in a folder of its user's; the rest of the session (root) has its own
  # runtime folder, as libpulse refuses one that another user owns.
  local runtime="$run_dir/runtime" sway_runtime="$run_dir/sway-runtime" home="$run_dir/home"
  mkdir -p "$runtime" "$sway_runtime" "$home" "$run_dir/config" "$run_dir/data"
  chmod 700 "$runtime" "$sway_runtime"
  chown "$user:" "$sway_runtime" "$home"
  export XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$run_dir/config" XDG_DATA_HOME="$run_dir/data"
  export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland
  unset DISPLAY WAYLAND_DISPLAY

  wl_pids=()
  wl_cleanup() {
    local i
    for ((i = ${#wl_pids[@]} - 1; i >= 0; i--)); do
      kill "${wl_pids[i]}" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    # The document portal (started by the bus) mounts its file system in the runtime folder.
    fusermount3 -u -z "$VELTO_WL_RUN_DIR/runtime/doc" 2>/dev/null || true
  }
  trap wl_cleanup EXIT
  # A run stopped from outside (a time-out, ^C) still stops the desktop.
  trap 'exit 143' TERM HUP
  trap 'exit 130' INT

  cat >"$run_dir/sway.conf" <<'EOF'
xwayland disable
default_border none
default_floating_border none
focus_follows_mouse no
output HEADLESS-1 mode 1920x1080@60Hz position 0 0 bg #000000 solid_color
output HEADLESS-2 mode 1280x720@60Hz position 1920 0 bg #000000 solid_color
EOF
  chmod 644 "$run_dir/sway.conf"
  runuser -u "$user" -- env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$sway_runtime" \
    XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_HEADLESS_OUTPUTS=2 WLR_RENDERER=pixman sway -c "$run_dir/sway.conf" >"$run_dir/sway.log" 2>&1 &
  wl_pids+=($!)
  wl_wait_for "$sway_runtime/wayland-1" || wl_fail sway "$run_dir/sway.log"
  export WAYLAND_DISPLAY="$sway_runtime/wayland-1"
  # swaymsg, for tests that move or focus things.
  for _ in $(seq 50); do
    SWAYSOCK=$(ls "$sway_runtime"/sway-ipc.*.sock 2>/dev/null | head -1)
    [ -n "$SWAYSOCK" ] && break
    sleep 0.1
  done
  export SWAYSOCK

  pipewire >"$run_dir/pipewire.log" 2>&1 &
  wl_pids+=($!)
  local pipewire_pid=$!
  wl_wait_for "$runtime/pipewire-0" || wl_fail pipewire "$run_dir/pipewire.log"
  wireplumber >"$run_dir/wireplumber.log" 2>&1 &
  wl_pids+=($!)
  pipewire-pulse >"$run_dir/pipewire-pulse.log" 2>&1 &
  wl_pids+=($!)
  wl_wait_for "$runtime/pulse/native" || wl_fail pipewire-pulse "$run_dir/pipewire-pulse.log"
  # The same devices as the PulseAudio of the X11 run: a null sink for the desktop mix and a
  # microphone fed through the "mic_feed" sink.
  pactl load-module module-null-sink sink_name=velto_sink rate=48000 channels=2 >/dev/null
  pactl load-module module-null-sink sink_name=mic_feed rate=48000 channels=1 >/dev/null
  pactl load-module module-remap-source source_name=velto_mic master=mic_feed.monitor >/dev/null
  pactl set-default-sink velto_sink
  pactl set-default-source velto_mic

  dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_RUNTIME_DIR XDG_CONFIG_HOME \
    XDG_DATA_HOME XDG_SESSION_TYPE

  export VELTO_WL_CHOOSER_ANSWERS="$run_dir/chooser-answers" VELTO_WL_CHOOSER_CALLS="$run_dir/chooser-calls"
  : >"$VELTO_WL_CHOOSER_ANSWERS"
  : >"$VELTO_WL_CHOOSER_CALLS"
  cat >"$run_dir/chooser" <<EOF
#!/bin/sh
# Shares the output named on the first line of the answers file, consuming it; refuses without one.
cat >/dev/null
answer=\$(head -n 1 "$VELTO_WL_CHOOSER_ANSWERS")
sed -i 1d "$VELTO_WL_CHOOSER_ANSWERS"
echo "\${answer:-refused}" >>"$VELTO_WL_CHOOSER_CALLS"
[ -n "\$answer" ] || exit 1
echo "\$answer"
EOF
  chmod 755 "$run_dir/chooser"
  cat >"$run_dir/xdpw.conf" <<EOF
[screencast]
chooser_type=dmenu
chooser_cmd=$run_dir/chooser
max_fps=60
EOF
  # A GPU-less compositor needs the test-only preload with this portal (see the file's head).
  cc -shared -fPIC -O2 -o "$run_dir/screencopy-preload.so" \
    "$repo/libs/capture-layer/tests/wayland/screencopy_dmabuf_preload.c" -ldl ||
    wl_fail "the portal preload" /dev/null
  LD_PRELOAD="$run_dir/screencopy-preload.so" /usr/libexec/xdg-desktop-portal-wlr -r -c "$run_dir/xdpw.conf" \
    >"$run_dir/xdpw.log" 2>&1 &
  wl_pids+=($!)
  local xdpw_pid=$!
  /usr/libexec/xdg-desktop-portal -r >"$run_dir/portal.log" 2>&1 &
  wl_pids+=($!)
  local up=0
  for _ in $(seq 150); do
    if gdbus call --session --dest org.freedesktop.portal.Desktop --object-path /org/freedesktop/portal/desktop \
      --method org.freedesktop.DBus.Properties.Get org.freedesktop.portal.ScreenCast version >/dev/null 2>&1; then
      up=1
      break
    fi
    sleep 0.1
  done
  [ "$up" = 1 ] || wl_fail xdg-desktop-portal "$run_dir/portal.log"

  # The processes that do the desktop's share of a screen cast, for benchmarks that count its CPU.
  local sway_pid=${SWAYSOCK%.sock}
  sway_pid=${sway_pid##*.}
  export VELTO_WL_SERVER_PIDS="sway:$sway_pid xdg-desktop-portal-wlr:$xdpw_pid pipewire:$pipewire_pid"
  export VELTO_TEST_WAYLAND=1
  set +e
  "$@"
  local status=$?
  set -e
  return "$status"
}
