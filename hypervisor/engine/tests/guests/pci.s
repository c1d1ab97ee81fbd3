// Walks bus 0 through the ECAM window: prints the vendor and device of every slot (all ones where
// there is none) and the host bridge's class and revision; then gives the console (device 5) its
// BAR 4, turns memory decoding on and reads the transport's queue count through the BAR; last the
// console's interrupt pin.
    .include "common.inc"
    .equ ECAM, 0x3F000000
    .equ BARBASE, 0x10000000
    .global _start
_start:
    ldr x7, =ECAM
    mov x8, #0
1:  add x9, x7, x8, lsl #15
    ldr w4, [x9]
    bl puthex32
    add x8, x8, #1
    cmp x8, #8
    b.ne 1b
    ldr w4, [x7, #8]
    bl puthex32
    ldr x9, =ECAM + (5 << 15)
    ldr w10, =BARBASE
    str w10, [x9, #0x20]
    str wzr, [x9, #0x24]
    mov w10, #2
    strh w10, [x9, #4]
    ldr x11, =BARBASE
    ldrh w4, [x11, #0x12]
    bl puthex32
    ldrb w4, [x9, #0x3D]
    bl puthex32
    psci PSCI_SYSTEM_OFF
    b .
    .include "puts.inc"
