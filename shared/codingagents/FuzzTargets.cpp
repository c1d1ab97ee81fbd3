#include "shared/codingagents/FuzzTargets.h"

#include "shared/codingagents/JSONTree.h"

#include <cstdlib>

namespace brisel {

void fuzzJSONTree(std::span<const uint8_t> input) {
    auto tree = JSONTree::parse(input);
    auto indent = JSONTree::detectIndent(input);
    if (!tree) return;
    // What we write reads back as the same tree, with either indentation.
    for (const std::string& unit : {indent.value_or("\t"), std::string("  ")}) {
        auto again = JSONTree::parse(tree->text(unit));
        if (!again || !(*again == *tree)) std::abort();
    }
    JSONTree changed = *tree;
    changed.setMember("currentContext", JSONTree("brisel"));
    changed.removeMember("credsStore");
    if (changed.object() && (!changed.member("currentContext") || changed.member("credsStore"))) std::abort();
}

}  // namespace brisel
