#include "machine/containers/images/UnpackScript.h"

namespace brisel::containers {

namespace {

// Sorts a verbose tar listing into the lists of one layer (paths with a leading "/").
const char* const sortProgram = R"AWK(BEGIN {
    split("folders gone opaque whiteouts", names, " ")
    for (i in names) printf "" > (o "/" names[i])
}
{
    type = substr($0, 1, 1)
    path = $0
    if (!sub(/^[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ +[^ ]+ /, "", path)) next
    if (type != "d") { cut = index(path, " -> "); if (cut > 0) path = substr(path, 1, cut - 1) }
    while (substr(path, 1, 2) == "./") path = substr(path, 3)
    sub(/\/+$/, "", path)
    if (path == "" || path == ".") next
    slash = 0
    for (i = length(path); i > 0; i--) if (substr(path, i, 1) == "/") { slash = i; break }
    base = substr(path, slash + 1)
    parent = substr(path, 1, slash)
    if (substr(base, 1, 4) == ".wh.") {
        print "/" path > (o "/whiteouts")
        if (base == ".wh..wh..opq") {
            p = parent; sub(/\/$/, "", p)
            print "/" p > (o "/opaque")
        } else if (substr(base, 1, 8) != ".wh..wh.") {
            print "/" parent substr(base, 5) > (o "/gone")
        }
    } else if (type == "d") {
        print "/" path > (o "/folders")
    } else {
        print "/" path > (o "/gone")
    }
})AWK";

}  // namespace

std::string shellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (char character : word) {
        if (character == '\'')
            quoted += "'\\''";
        else
            quoted += character;
    }
    return quoted + "'";
}

std::string makeUnpackScript(const std::string& destination, const std::vector<std::string>& layerCommands) {
    std::string script = "set -e\n";
    script += "b=" + shellQuoted(destination) + "\n";
    script += "r=$b.tmp/rootfs\n";
    script += "rm -rf \"$b.tmp\" \"$b\"\n";
    script += "mkdir -p \"$r\"\n";
    // A list as NUL-separated arguments, up to 256 KiB of paths per command line.
    script += "each() { l=\"$b.tmp/$1\"; shift; tr '\\n' '\\0' <\"$l\" | xargs -0 -r -s 262144 \"$@\"; }\n";
    script += "layer() {\n";
    script += "  n=$1; shift\n";
    script += "  \"$@\" | /bin/busybox.static tar -tv >\"$b.tmp/list\"\n";
    script += "  awk -v o=\"$b.tmp\" " + shellQuoted(sortProgram) + " \"$b.tmp/list\"\n";
    script += "  if [ \"$n\" != 0 ]; then\n";
    script += "    each folders sh -c 'r=$0; . \"$r.fns\"; nondirs \"$@\"' \"$r\"\n";
    script += "    each opaque sh -c 'r=$0; . \"$r.fns\"; contents \"$@\"' \"$r\"\n";
    script += "    each gone sh -c 'r=$0; . \"$r.fns\"; deleting rm -rf -- \"$@\"' \"$r\"\n";
    script += "  fi\n";
    script += "  \"$@\" | vroot \"$r\" tar -x --numeric-owner -f -\n";
    script += "  each whiteouts sh -c 'r=$0; . \"$r.fns\"; deleting rm -f -- \"$@\"' \"$r\"\n";
    script += "}\n";
    // The deletions, for the shells that xargs starts, each a tool of the VM run under vroot: rm's
    // own complaints (a path that isn't there, a folder where a file goes) are no failure, vroot's
    // (125) is. (The VM's find has no -delete: it lists a folder's contents for rm.)
    script += "cat >\"$r.fns\" <<'EOF'\n"
              "deleting() { vroot \"$r\" \"$@\" 2>>\"$r.log\"; if [ $? -eq 125 ]; then cat \"$r.log\" >&2; exit 255; fi; return 0; }\n"
              "nondirs() { deleting rm -f -- \"$@\"; }\n"
              "contents() { for p; do deleting find \"$p\" -mindepth 1 -maxdepth 1 -print0 >\"$r.found\"; "
              "xargs -0 -r sh -c 'r=$0; . \"$r.fns\"; deleting rm -rf -- \"$@\"' \"$r\" <\"$r.found\"; done; }\n"
              "EOF\n";
    for (size_t index = 0; index < layerCommands.size(); ++index)
        script += "layer " + std::to_string(index) + " " + layerCommands[index] + "\n";
    script += "rm -f \"$b.tmp/list\" \"$b.tmp/folders\" \"$b.tmp/gone\" \"$b.tmp/opaque\" \"$b.tmp/whiteouts\" \"$r.log\" \"$r.fns\" \"$r.found\"\n";
    script += "mv \"$b.tmp\" \"$b\"\n";
    script += "touch \"$b/.complete\"\n";
    return script;
}

}  // namespace brisel::containers
