// Reads firmware configuration items through the DMA interface and checks them: the file
// directory's count, the RSDP's signature, and a DMA skip followed by a read; then the signature
// through the data register.
    .include "common.inc"
    .equ DESCRIPTOR, SCRATCH
    .equ BUFFER, SCRATCH + 0x100

    // One DMA request: control w0, length w1, buffer BUFFER; leaves the control word in w0.
    .macro dma control, length
    ldr w0, =\control
    mov w1, #\length
    bl request
    .endm

    .global _start
_start:
    dma 0x0019000A, 4            // select 0x19 (directory) and read 4 bytes
    cbnz w0, failed
    ldr x4, =BUFFER
    ldr w5, [x4]
    rev w5, w5
    cmp w5, #7                   // seven files
    b.ne failed
    dma 0x0021000A, 8            // select 0x21, etc/acpi/rsdp, and read its first 8 bytes
    cbnz w0, failed
    ldr x4, =BUFFER
    ldr x5, [x4]
    ldr x6, =0x2052545020445352  // "RSD PTR "
    cmp x5, x6
    b.ne failed
    dma 0x00210008, 0            // select only
    dma 0x00000004, 9            // skip 9: the OEM ID starts at 9
    dma 0x00000002, 6
    ldr x4, =BUFFER
    ldr w5, [x4]
    ldr w6, =0x53495242
    cmp w5, w6
    b.ne failed
    // The traditional interface: select 0 and read "QEMU" a byte at a time.
    mov x7, #FWCFG
    mov w5, #0
    strh w5, [x7, #8]
    ldrb w4, [x7]
    cmp w4, #'Q'
    b.ne failed
    ldrb w4, [x7]
    cmp w4, #'E'
    b.ne failed
    print good
    psci PSCI_SYSTEM_OFF
    b .
failed:
    print bad
    psci PSCI_SYSTEM_OFF
    b .

request:
    ldr x4, =DESCRIPTOR
    rev w2, w0
    str w2, [x4]
    rev w2, w1
    str w2, [x4, #4]
    ldr x2, =BUFFER
    rev x2, x2
    str x2, [x4, #8]
    mov x7, #FWCFG
    rev x2, x4
    str x2, [x7, #0x10]          // the descriptor's address, big-endian: runs the request
    ldr w0, [x4]
    rev w0, w0
    ret
    .include "puts.inc"
good: .asciz "fw_cfg ok\n"
bad: .asciz "fw_cfg failed\n"
