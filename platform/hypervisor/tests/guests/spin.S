// A tight loop that never leaves by itself.
.globl _start
_start:
    add  x0, x0, #1
    b    _start
