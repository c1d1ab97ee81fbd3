// Configures the RAM framebuffer as the firmware does (a DMA write of "etc/ramfb", the first file)
// and draws a 64 × 32 picture into it: the left half white, the right half black, one red pixel at
// (40, 10). Then prints "drawn" and waits for interrupts forever.
    .include "common.inc"
    .equ DESCRIPTOR, SCRATCH
    .equ RECORD, SCRATCH + 0x100
    .equ PIXELS, 0x40200000
    .equ WIDTH, 64
    .equ HEIGHT, 32
    .equ STRIDE, 256

    .global _start
_start:
    // The record: address, format, flags, width, height, stride, all big-endian.
    ldr x4, =RECORD
    ldr x5, =PIXELS
    rev x5, x5
    str x5, [x4]
    ldr w5, =0x34325258          // "XR24"
    rev w5, w5
    str w5, [x4, #8]
    str wzr, [x4, #12]
    mov w5, #WIDTH
    rev w5, w5
    str w5, [x4, #16]
    mov w5, #HEIGHT
    rev w5, w5
    str w5, [x4, #20]
    mov w5, #STRIDE
    rev w5, w5
    str w5, [x4, #24]
    // Select file 0x20 and write 28 bytes from RECORD.
    ldr x4, =DESCRIPTOR
    ldr w2, =0x00200018
    rev w2, w2
    str w2, [x4]
    mov w2, #28
    rev w2, w2
    str w2, [x4, #4]
    ldr x2, =RECORD
    rev x2, x2
    str x2, [x4, #8]
    mov x7, #FWCFG
    rev x2, x4
    str x2, [x7, #0x10]
    // The picture.
    ldr x4, =PIXELS
    mov x6, #0                   // row
row:
    mov x8, #0                   // column
column:
    mov w9, #0
    cmp x8, #WIDTH / 2
    b.ge 1f
    ldr w9, =0x00FFFFFF
1:  mov x10, #STRIDE
    mul x10, x6, x10
    add x10, x10, x8, lsl #2
    str w9, [x4, x10]
    add x8, x8, #1
    cmp x8, #WIDTH
    b.lt column
    add x6, x6, #1
    cmp x6, #HEIGHT
    b.lt row
    ldr w9, =0x00FF0000
    ldr x10, =10 * STRIDE + 40 * 4
    str w9, [x4, x10]
    print drawn
wait:
    wfi
    b wait
    .include "puts.inc"
drawn: .asciz "drawn\n"
