// One exit of each kind, in order; the test knows every instruction's offset.
.globl _start
_start:
    movz x1, #0x0900, lsl #16      // 0x00 device window
    mov  x2, #0x1234               // 0x04
    str  w2, [x1]                  // 0x08 write, 32-bit
    ldrsh x3, [x1, #2]             // 0x0c signed halfword into X
    add  x12, x12, #1              // 0x10
    ldrb w4, [x1, #8]              // 0x14 byte into W
    ldr  x5, [x1, #16]             // 0x18 doubleword
    ldp  x6, x7, [x1, #32]         // 0x1c pair: no syndrome
    str  q0, [x1, #48]             // 0x20 SIMD: no syndrome
    ldr  x8, [x1, #8]!             // 0x24 write-back: no syndrome
    stlr w9, [x1]                  // 0x28 release store
    hvc  #0x1234                   // 0x2c
    smc  #0x55                     // 0x30
    mrs  x10, pmccntr_el0          // 0x34
    msr  pmcr_el0, x11             // 0x38
    wfi                            // 0x3c
    hvc  #0                        // 0x40
