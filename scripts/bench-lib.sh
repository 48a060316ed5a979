# Shared by the benchmark scripts (sourced): NAME is the script's name in
# its messages.
#   bench_prepare NAME TOOL...  checks the tools, builds the Release binaries
#                               of the service and the simulator (build-rel)
#   say TEXT...                 a progress line on standard error
#   free_port                   prints a free loopback port

bench_prepare() {
  BENCH_NAME=$1; shift
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$BENCH_NAME: $tool is missing (scripts/install.sh installs it)" >&2; exit 2; }
  done
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  say "building build-rel"
  cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
  ninja -C build-rel korvu-norl-service norl-apsim >/dev/null
}

say() { echo "$BENCH_NAME: $*" >&2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
