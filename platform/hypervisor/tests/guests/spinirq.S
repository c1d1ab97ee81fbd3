// Spins with interrupts unmasked until SPI 40 arrives, and reports the INTID its IRQ vector
// acknowledged: nothing but the interrupt makes it leave the loop.
.include "gic.inc"
.globl _start
_start:
    install_vectors
    gic_cpu_interface
    movz x1, #0x0800, lsl #16
    mov  w2, #0x100                // INTID 40: register 1, bit 8
    str  w2, [x1, #0x84]           // GICD_IGROUPR1
    str  w2, [x1, #0x104]          // GICD_ISENABLER1
    mov  w2, #0x80
    strb w2, [x1, #0x428]          // GICD_IPRIORITYR byte 40
    add  x3, x1, #0x6000
    str  xzr, [x3, #0x140]         // GICD_IROUTER40: affinity 0.0.0.0
    msr  daifclr, #2
    hvc  #1                        // ready
1:  add  x21, x21, #1
    b    1b

irq:
    mrs  x20, S3_0_C12_C12_0       // ICC_IAR1_EL1
    msr  S3_0_C12_C12_1, x20       // ICC_EOIR1_EL1
    hvc  #2

.balign 2048
vectors:
.org vectors + 0x280
    b    irq                       // IRQ, current EL with SP_ELx
.org vectors + 0x800
    .space 512
stack_el1:
.ltorg
