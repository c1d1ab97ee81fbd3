#pragma once
// The lines that wait for the host's next "poll", first in first out; every line is wiped when it
// leaves the queue.
#include "guest/windows/signin/Text.h"

namespace signin {

class LineQueue {
public:
    LineQueue() = default;
    ~LineQueue() { clear(); }
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    bool push(const char* line, size_t length);
    // Moves the first line into `out`; false when empty.
    bool pop(NarrowText& out);
    bool contains(const char* line, size_t length) const;
    bool isEmpty() const { return !m_first; }
    void clear();

private:
    struct Node {
        NarrowText line;
        Node* next = nullptr;
    };
    Node* m_first = nullptr;
    Node* m_last = nullptr;
};

}  // namespace signin
