// Several device accesses in one straight run of code to the same register, as a driver writes
// a command and its confirmation: each must happen once, in order.
    .include "common.inc"
    .global _start
_start:
    mov x0, #UART
    mov w1, #'a'
    mov w2, #'b'
    mov w3, #'c'
    str w1, [x0]
    add x4, x4, #1
    str w2, [x0]
    add x4, x4, #1
    str w3, [x0]
    mov w1, #'\n'
    str w1, [x0]
    cmp x4, #2
    b.ne 1f
    psci PSCI_SYSTEM_OFF
1:  psci PSCI_SYSTEM_RESET
    b .
