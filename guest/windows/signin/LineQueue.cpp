#include "guest/windows/signin/LineQueue.h"

namespace signin {

bool LineQueue::push(const char* line, size_t length) {
    void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(Node));
    if (!memory) return false;
    Node* node = new (memory, Place{}) Node;
    if (!node->line.assign(line, length)) {
        node->~Node();
        HeapFree(GetProcessHeap(), 0, memory);
        return false;
    }
    if (m_last) m_last->next = node;
    else m_first = node;
    m_last = node;
    return true;
}

bool LineQueue::pop(NarrowText& out) {
    if (!m_first) return false;
    Node* node = m_first;
    m_first = node->next;
    if (!m_first) m_last = nullptr;
    out.take(node->line);
    node->~Node();
    HeapFree(GetProcessHeap(), 0, node);
    return true;
}

bool LineQueue::contains(const char* line, size_t length) const {
    for (const Node* node = m_first; node; node = node->next)
        if (node->line.equals(line, length)) return true;
    return false;
}

void LineQueue::clear() {
    NarrowText line;
    while (pop(line)) line.clear();
}

}  // namespace signin
