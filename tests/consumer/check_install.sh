#!/usr/bin/env bash
# Installs KroBufferAllocator into a scratch prefix and builds host programs
# against what was installed, as host projects consume it.
#   check_install.sh native BUILD_DIR
#       configures BUILD_DIR with tests and examples off (it must then hold
#       the library alone), builds and installs it; builds the consumer with
#       the CMake package, with pkg-config, and through add_subdirectory.
#   check_install.sh windows BUILD_DIR
#       installs BUILD_DIR (the windows preset's tree); builds the consumer
#       with mingw-w64 and the CMake package and runs it under Wine.
# Either way the installed files must name no path of the build machine.
set -euo pipefail

mode=${1:?mode: native or windows}
build=${2:?build directory}
mkdir -p "$build"
build=$(cd "$build" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
consumer=$src/tests/consumer
work=$src/build/consumers-$mode
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "check_install: $*" >&2
    exit 1
}

install_and_inspect() {
    cmake --install "$build" --prefix "$prefix" >/dev/null
    echo "installed into a scratch prefix:"
    sed "s|^$prefix/|  |" "$build/install_manifest.txt"
    echo
    # Text files by grep, binaries with their wide strings too.
    if grep -rIl -e "$src" -e "$build" "$prefix"; then
        fail "installed files name the build machine's paths"
    fi
    while IFS= read -r binary; do
        cmake -DFILE="$binary" "-DPATHS=$src;$build" -P "$src/cmake/CheckNoBuildPaths.cmake" >/dev/null ||
            fail "$binary names build paths"
    done < <(find "$prefix" -type f \( -name '*.so*' -o -name '*.dll' \))
    if grep -ril python "$prefix/lib/cmake" $(find "$prefix" -name '*.pc'); then
        fail "the installed interface names Python"
    fi
    # The licence, installed and named in the package's metadata.
    [[ -f $prefix/share/doc/KroBufferAllocator/LICENSE && -f $prefix/share/doc/KroBufferAllocator/CHANGELOG.md ]] ||
        fail "LICENSE or CHANGELOG.md is not installed"
    grep -q '^set(KroBufferAllocator_LICENSE MIT)$' "$prefix/lib/cmake/KroBufferAllocator/KroBufferAllocatorConfig.cmake" ||
        fail "the CMake package does not name its licence"
    grep -q '^# SPDX-License-Identifier: MIT$' "$prefix/lib/cmake/KroBufferAllocator/KroBufferAllocatorConfigVersion.cmake" ||
        fail "the CMake package's version file does not name its licence"
}

case $mode in
native)
    # The library's Python symbols come from its host's interpreter until
    # it binds them at call time; a host without Python then cannot link
    # it. The package is checked as a build without the Python SDK makes it.
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKRO_BUILD_TESTS=OFF -DKRO_BUILD_EXAMPLES=OFF >/dev/null
    extra=$(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\): .*LINKER.*/\1/p' | grep -v '^libKroBufferAllocator\.so' || true)
    [[ -z $extra ]] || fail "with tests off the build makes more than the library: $extra"
    cmake --build "$build" -j4 >/dev/null
    install_and_inspect
    [[ $(grep '^License:' "$(find "$prefix" -name KroBufferAllocator.pc)") == 'License: MIT' ]] ||
        fail "the pkg-config file does not name its licence"
    library=$(find "$prefix" -name 'libKroBufferAllocator.so.*.*.*')
    soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname == libKroBufferAllocator.so.0 ]] || fail "SONAME is '$soname'"
    [[ -L $(dirname "$library")/$soname && -L $(dirname "$library")/libKroBufferAllocator.so ]] ||
        fail "the SONAME and development links are missing"
    echo "SONAME $soname -> $(basename "$library")"

    echo "consumer with the CMake package:"
    cmake -S "$consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    "$work/cmake/consumer"

    # Before 1.0 a minor version may move slots: a host asking for an
    # earlier minor version is refused by the package.
    if cmake -S "$consumer" -B "$work/earlier" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DKRO_WANTED_VERSION=0.1 \
        >"$work/earlier.log" 2>&1; then
        fail "the CMake package accepts a host that asks for 0.1"
    fi
    grep -q 'requested version "0.1"' "$work/earlier.log" || fail "asking for 0.1 failed otherwise: $(tail -n 5 "$work/earlier.log")"

    echo "consumer with pkg-config:"
    export PKG_CONFIG_PATH
    PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name KroBufferAllocator.pc)")
    version=$(pkg-config --modversion KroBufferAllocator)
    # shellcheck disable=SC2046
    g++ -std=c++17 -o "$work/pkgconfig-consumer" "$consumer/main.cpp" "-DKRO_EXPECTED_VERSION=\"$version\"" \
        $(pkg-config --cflags --libs KroBufferAllocator) \
        "-Wl,-rpath,$(pkg-config --variable=libdir KroBufferAllocator)"
    "$work/pkgconfig-consumer"

    echo "consumer with add_subdirectory:"
    cmake -S "$consumer" -B "$work/subdirectory" -G Ninja -DKRO_SOURCE_DIR="$src" >/dev/null
    cmake --build "$work/subdirectory" >/dev/null
    "$work/subdirectory/consumer"
    ;;
windows)
    install_and_inspect
    [[ -f $prefix/bin/KroBufferAllocator.dll && -f $prefix/lib/libKroBufferAllocator.dll.a ]] ||
        fail "the DLL or its import library is missing"
    # Shipped stripped; its debug information beside it, named by the DLL.
    objdump=x86_64-w64-mingw32-objdump
    if "$objdump" -h "$prefix/bin/KroBufferAllocator.dll" | grep -q '\.debug_'; then
        fail "the installed DLL keeps debug information"
    fi
    "$objdump" -h "$prefix/bin/KroBufferAllocator.dll" | grep -q '\.gnu_debuglink' ||
        fail "the installed DLL does not name its debug file"
    "$objdump" -h "$prefix/bin/KroBufferAllocator.dll.debug" | grep -q '\.debug_info' ||
        fail "KroBufferAllocator.dll.debug holds no debug information"
    cmake -DFILE="$prefix/bin/KroBufferAllocator.dll" "-DVERSION=$(sed -n 's/^project(KroBufferAllocator VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")" \
        -DRESOURCE=ON -P "$src/cmake/CheckVersion.cmake" >/dev/null || fail "the installed DLL lost its version"
    echo "consumer with mingw-w64 and the CMake package, run under Wine:"
    cmake -S "$consumer" -B "$work/cmake" -G Ninja --toolchain "$src/cmake/mingw-w64-x86_64.cmake" \
        -DKroBufferAllocator_DIR="$prefix/lib/cmake/KroBufferAllocator" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    "$src/cmake/wine-run.sh" "$build/wine-prefix" "$work/cmake/consumer.exe"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
