// CPU 0 starts CPU 1 with CPU_ON; CPU 1 checks its context, prints, raises a flag and turns
// itself off; CPU 0 waits for the flag and for AFFINITY_INFO to say off, then powers off.
    .include "common.inc"
    .global _start
_start:
    print cpu0
    ldr x0, =PSCI_CPU_ON
    mov x1, #1
    adr x2, secondary
    ldr x3, =0x12345678
    hvc #0
    cbnz x0, failed
    ldr x0, =PSCI_CPU_ON         // again: already on
    mov x1, #1
    adr x2, secondary
    hvc #0
    cmn x0, #4
    b.ne failed
    ldr x4, =SCRATCH
1:  ldr w5, [x4]
    cbz w5, 1b
2:  ldr x0, =PSCI_AFFINITY_INFO
    mov x1, #1
    mov x2, #0
    hvc #0
    cmp x0, #1
    b.ne 2b
    print done
    psci PSCI_SYSTEM_OFF
    b .
failed:
    print bad
    psci PSCI_SYSTEM_OFF
    b .

secondary:
    ldr x4, =0x12345678
    cmp x0, x4
    b.ne failed
    mrs x5, mpidr_el1
    and x5, x5, #0xFFFFFF
    cmp x5, #1
    b.ne failed
    print cpu1
    ldr x4, =SCRATCH
    mov w5, #1
    str w5, [x4]
    psci PSCI_CPU_OFF
    b .
    .include "puts.inc"
cpu0: .asciz "cpu 0 up\n"
cpu1: .asciz "cpu 1 up\n"
done: .asciz "cpu 1 off\n"
bad: .asciz "psci failed\n"
