// Counts for ever: each round adds one to x19, keeps the count in RAM too and prints it in
// hexadecimal on its own line, then waits a little. A restored machine carries on from its count.
    .include "common.inc"
    .global _start
_start:
    ldr x20, =SCRATCH
    mov x19, #0
1:  add x19, x19, #1
    str x19, [x20]
    mov x4, x19
    bl puthex32
    ldr x7, =20000
2:  subs x7, x7, #1
    b.ne 2b
    b 1b
    .include "puts.inc"
