#!/usr/bin/env bash
# Installs what the build and the tests need; quiet and quick when all of it
# is there already. Debian packages, then FerretDB 1.24.2 built with go from
# the Go module proxy.
set -euo pipefail

PACKAGES=(g++ cmake ninja-build pkg-config python3 systemd libboost1.81-dev libboost-json1.81-dev
          libmongoc-dev libbson-dev zlib1g-dev libgtest-dev googletest wrk clang-16 libfuzzer-16-dev python3-pip)
FERRETDB_VERSION=v1.24.2
FERRETDB_BIN=${FERRETDB_BIN:-/usr/local/bin/ferretdb}

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Python modules of the checks that drive the running service (metrics
# exposition, API document), from PyPI: module name, then the package.
PY_MODULES=("prometheus_client prometheus-client==0.26.0" "openapi_spec_validator openapi-spec-validator==0.9.0"
            "yaml PyYAML")
py_missing=()
for m in "${PY_MODULES[@]}"; do
  read -r module package <<<"$m"
  python3 -c "import $module" 2>/dev/null || py_missing+=("$package")
done
if [ ${#py_missing[@]} -gt 0 ]; then
  echo "installing Python modules: ${py_missing[*]}"
  # Debian's own python3 refuses installs outside a virtual environment
  # unless told otherwise; these are test tools only.
  python3 -m pip install --quiet --break-system-packages "${py_missing[@]}"
fi

have_ferretdb() {
  # Read the whole output first: grep -q leaving a pipe early would make the
  # check fail under pipefail.
  local out
  [ -x "$FERRETDB_BIN" ] && out=$("$FERRETDB_BIN" --version 2>/dev/null) &&
    [[ $out == *"version: $FERRETDB_VERSION"* ]]
}
if ! have_ferretdb; then
  echo "building FerretDB $FERRETDB_VERSION"
  # The Go toolchain lives outside the default PATH on some machines.
  export PATH="$PATH:/usr/local/go/bin"
  command -v go >/dev/null || { echo "go is needed to build FerretDB" >&2; exit 1; }
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # The module as served by the proxy lacks its generated version file, so
  # build from a writable copy that has it.
  (cd "$work" && GOFLAGS=-mod=mod go mod download -x github.com/FerretDB/FerretDB@$FERRETDB_VERSION >/dev/null 2>&1)
  src=$(cd "$work" && go mod download -json github.com/FerretDB/FerretDB@$FERRETDB_VERSION \
        | python3 -c 'import json,sys; print(json.load(sys.stdin)["Dir"])')
  cp -r "$src" "$work/ferretdb"
  chmod -R u+w "$work/ferretdb"
  echo "$FERRETDB_VERSION" > "$work/ferretdb/build/version/version.txt"
  (cd "$work/ferretdb" && go build -o "$work/ferretdb.bin" ./cmd/ferretdb)
  $SUDO install -m 0755 "$work/ferretdb.bin" "$FERRETDB_BIN"
  have_ferretdb || { echo "FerretDB build failed" >&2; exit 1; }
fi
