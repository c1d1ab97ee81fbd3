// BriselMachine: the machine process, and the brisel command when started by that name.
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

std::string_view baseName(const char* path) {
    std::string_view name(path);
    if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return name;
}

int usage(std::string_view program, FILE* out, int status) {
    if (program == "brisel") {
        std::fprintf(out, "usage: brisel <command> [arguments]\n");
    } else {
        std::fprintf(out,
                     "usage: BriselMachine --machine <bundle folder> [--base <folder>] [--show] [--recovery]\n"
                     "                     [--by-agent] [--in-background]\n"
                     "       BriselMachine --cli <command> [arguments]\n");
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view program = baseName(argv[0]);
    if (argc < 2) return usage(program, stderr, 2);
    std::string_view first = argv[1];
    if (first == "-h" || first == "--help" || first == "help") return usage(program, stdout, 0);
    return usage(program, stderr, 2);
}
