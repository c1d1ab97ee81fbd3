// Touches an address where no device is: reads give 0 and writes vanish. Also writes into the
// firmware region, which is read-only, and reads a pair from the unknown address (a device access
// without a syndrome, which the engine decodes from RAM: the pair runs from a copy there).
    .include "common.inc"
    .equ NOWHERE, 0x0A000000
    .global _start
_start:
    ldr x7, =NOWHERE
    mov w4, #0x55
    ldr w4, [x7]
    cbnz w4, failed
    mov w5, #0x77
    str w5, [x7]
    ldr w4, [x7]
    cbnz w4, failed
    mov x4, #0x55
    mov x5, #0x66
    adr x8, pairCode
    ldr x9, =SCRATCH + 0x1000
    ldr x10, [x8]
    str x10, [x9]
    dc cvau, x9
    dsb ish
    ic ivau, x9
    dsb ish
    isb
    blr x9
    orr x4, x4, x5
    cbnz x4, failed
    adr x8, _start
    ldr w9, [x8]
    str wzr, [x8]                // firmware is read-only: dropped
    ldr w10, [x8]
    cmp w9, w10
    b.ne failed
    print good
    psci PSCI_SYSTEM_OFF
    b .
pairCode:
    ldp x4, x5, [x7]
    ret
failed:
    print bad
    psci PSCI_SYSTEM_OFF
    b .
    .include "puts.inc"
good: .asciz "nothing there\n"
bad: .asciz "unknown address answered\n"
