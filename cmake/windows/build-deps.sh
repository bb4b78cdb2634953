#!/usr/bin/env bash
# Builds Xerces-C and ICU for Windows x86-64 (mingw-w64) from Debian's own source packages, of
# the same versions as the native -dev packages, into a cache outside the source tree:
#
#   ${XDG_CACHE_HOME:-$HOME/.cache}/vmqrv-windows-deps/<key>/prefix
#
# The key covers both source versions, both compilers' versions, this script (which holds every
# build option) and the list of ICU's data items, so a change of any of them builds anew and an
# unchanged one is reused.
# Prints the prefix on the last line of standard output; everything else goes to standard error
# and to log files beside the prefix.
#
# The sources come through `apt-get source` with a sources list and apt state directories of the
# build's own, pointing at the Debian mirror and suites the machine already uses; the machine's
# apt configuration is left as it is.
#
# ICU: its build tools run on the build machine, so a native build of the tools comes first and
# the cross build uses it (--with-cross-build). Only the common library and the data are built
# for Windows, statically (the client library links them into its DLL). Its data archive is cut
# down to the items of icu-data-items.txt beside this script (the converters of the ANSI code
# pages and their alias table, under 1 MB of the 31 MB) before the cross build packages it.
# Debian's source package carries ICU's data as the prebuilt archive only, without the sources
# that ICU's JSON data filter selects from, so the archive is cut with icupkg.
# Xerces-C: a static library with the Windows transcoder (the local code page is the process's
# ANSI code page), no network accessor, the in-memory message loader, without its tests and
# samples.
set -euo pipefail

host=x86_64-w64-mingw32
cross_cc=$host-gcc-posix
cross_cxx=$host-g++-posix
jobs=$(nproc)
icu_items=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/icu-data-items.txt

log() { echo "build-deps: $*" >&2; }

source_version() {
    dpkg-query -W -f='${source:Version}' "$1"
}

xerces_version=$(source_version libxerces-c-dev)
icu_version=$(source_version libicu-dev)
key=$( {
    echo "xerces-c $xerces_version"
    echo "icu $icu_version"
    "$cross_cxx" --version | head -n1
    "$cross_cc" --version | head -n1
    g++ --version | head -n1
    gcc --version | head -n1
    cat "${BASH_SOURCE[0]}" "$icu_items"
} | sha256sum | cut -c1-16)

root=${XDG_CACHE_HOME:-$HOME/.cache}/vmqrv-windows-deps
dir=$root/$key
prefix=$dir/prefix
mkdir -p "$root"
exec 9>"$root/.lock"
flock 9

if [[ -f $dir/complete ]]; then
    log "reusing $prefix"
    echo "$prefix"
    exit 0
fi

log "building Xerces-C $xerces_version and ICU $icu_version for $host into $dir"
rm -rf "$dir"
work=$dir/work
mkdir -p "$work" "$prefix"

# The machine's Debian entries (one-line or deb822 format, suites of this release's codename)
# as deb-src entries of a sources list of the build's own.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    awk -v codename="$codename" '
        $1 == "deb" {
            $1 = "deb-src"; suite = 3
            if ($2 ~ /^\[/) { while ($(suite - 1) !~ /\]$/) suite++ }
            if (index($suite, codename) == 1) print
        }' "$file"
done >"$apt_dir/sources.list"
for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    awk -v codename="$codename" '
        function flush(   n, all, i, kept) {
            n = split(suites, all, /[[:space:]]+/)
            for (i = 1; i <= n; i++)
                if (index(all[i], codename) == 1) kept = kept " " all[i]
            if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && enabled != "no" && kept != "")
                printf "Types: deb-src\nURIs: %s\nSuites:%s\nComponents: %s\n%s\n",
                       uris, kept, comps, (signed != "" ? "Signed-By: " signed "\n" : "")
            types = uris = suites = comps = signed = enabled = ""
        }
        /^[[:space:]]*#/ { next }
        /^[[:space:]]*$/ { flush(); next }
        /^[[:space:]]/ { if (field == "signed-by") signed = signed "\n" $0; next }
        {
            field = tolower($1); sub(/:$/, "", field)
            value = $0; sub(/^[^:]*:[[:space:]]*/, "", value)
            if (field == "types") types = value
            else if (field == "uris") uris = value
            else if (field == "suites") suites = value
            else if (field == "components") comps = value
            else if (field == "signed-by") signed = value
            else if (field == "enabled") enabled = tolower(value)
        }
        END { flush() }' "$file"
done >"$apt_dir/sources.list.d/debian.sources"
if [[ ! -s $apt_dir/sources.list && ! -s $apt_dir/sources.list.d/debian.sources ]]; then
    log "the machine's apt sources have no deb entry for $codename"
    exit 1
fi
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
             -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
             -o "Dir::State::Lists=$apt_dir/lists"
             -o "Dir::Cache=$apt_dir/cache"
             -o "APT::Sandbox::User=root")
log "fetching the source packages"
apt-get "${apt_options[@]}" update >"$dir/apt.log" 2>&1
(cd "$work" && apt-get "${apt_options[@]}" source --download-only \
    "xerces-c=$xerces_version" "icu=$icu_version") >>"$dir/apt.log" 2>&1
(cd "$work" && dpkg-source -x xerces-c_*.dsc xerces-c && dpkg-source -x icu_*.dsc icu) \
    >>"$dir/apt.log" 2>&1

log "ICU: native tools"
# Only what the cross build of the data runs: the tools' libraries, icupkg and pkgdata (with the
# code generators beside them). Unoptimised: they handle one data archive, once.
mkdir -p "$work/icu-native"
(cd "$work/icu-native" &&
    CC=gcc CXX=g++ CFLAGS=-O0 CXXFLAGS=-O0 ../icu/source/configure --disable-tests \
        --disable-samples --disable-extras --disable-icuio --disable-layoutex &&
    make -j"$jobs" SUBDIRS="stubdata common i18n" &&
    for tool in toolutil icupkg pkgdata genccode gencmn; do make -j"$jobs" -C tools/$tool; done) \
    >"$dir/icu-native.log" 2>&1

log "ICU: data archive cut down to $(basename "$icu_items")"
# The native icupkg extracts the listed items and packages them anew under the archive's name.
archive=$(echo "$work"/icu/source/data/in/icudt*l.dat)
icupkg=(env LD_LIBRARY_PATH="$work/icu-native/lib" "$work/icu-native/bin/icupkg")
(mkdir "$work/icu-items" &&
    "${icupkg[@]}" -x "$icu_items" -d "$work/icu-items" "$archive" &&
    rm "$archive" &&
    "${icupkg[@]}" -tl -s "$work/icu-items" -a "$icu_items" new "$archive" &&
    "${icupkg[@]}" --list "$archive") >"$dir/icu-data.log" 2>&1

log "ICU: common library and data for $host"
mkdir -p "$work/icu-cross"
(cd "$work/icu-cross" &&
    CC=$cross_cc CXX=$cross_cxx CFLAGS=-O2 CXXFLAGS=-O2 \
    ../icu/source/configure --host=$host --with-cross-build="$work/icu-native" \
        --prefix="$prefix" --enable-static --disable-shared --with-data-packaging=static \
        --disable-tools --disable-tests --disable-samples --disable-extras --disable-icuio \
        --disable-layoutex &&
    make -j"$jobs" SUBDIRS="common data" &&
    make -C common install &&
    install -D -m 644 lib/sicudt.a "$prefix/lib/libsicudt.a") >"$dir/icu-cross.log" 2>&1

log "Xerces-C for $host"
sed -i '/^add_subdirectory(\(tests\|samples\|doc\))$/d' "$work/xerces-c/CMakeLists.txt"
cmake -S "$work/xerces-c" -B "$work/xerces-build" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64 \
    -DCMAKE_C_COMPILER="$cross_cc" -DCMAKE_CXX_COMPILER="$cross_cxx" \
    -DCMAKE_RC_COMPILER=$host-windres \
    -DCMAKE_FIND_ROOT_PATH=/usr/$host -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER \
    -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -Dtranscoder=windows -Dnetwork=OFF -Dmessage-loader=inmemory -Dthreads=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_ICU=ON -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON \
    >"$dir/xerces-c.log" 2>&1
cmake --build "$work/xerces-build" -j"$jobs" >>"$dir/xerces-c.log" 2>&1
cmake --install "$work/xerces-build" >>"$dir/xerces-c.log" 2>&1

rm -rf "$work"
touch "$dir/complete"
log "done: $prefix"
echo "$prefix"
