// Prints a greeting, checks that X0 points at the device tree, and powers off.
    .include "common.inc"
    .global _start
_start:
    mov x19, x0
    print hello
    ldr w4, [x19]
    ldr w5, =0xEDFE0DD0          // 0xD00DFEED read little-endian
    cmp w4, w5
    b.ne 1f
    print dtbOK
1:  psci PSCI_SYSTEM_OFF
    b .
    .include "puts.inc"
hello: .asciz "Hello from the guest\n"
dtbOK: .asciz "device tree at x0\n"
