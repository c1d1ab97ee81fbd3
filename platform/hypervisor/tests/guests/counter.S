// X0: address of two shared counters; X1: iterations. Adds X1 to the first with an exclusive
// load/store loop and to the second with LDADD, then reports.
.globl _start
_start:
    mov  x2, x1
1:  ldaxr x3, [x0]
    add  x3, x3, #1
    stlxr w4, x3, [x0]
    cbnz w4, 1b
    subs x2, x2, #1
    b.ne 1b
    mov  x2, x1
    mov  x5, #1
    add  x7, x0, #8
2:  ldadd x5, x6, [x7]
    subs x2, x2, #1
    b.ne 2b
    hvc  #0
