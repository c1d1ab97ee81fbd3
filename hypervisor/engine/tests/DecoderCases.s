// Instructions a guest may use on a device address, one per word, in the order of the decoder
// tests' table.
    ldp x1, x2, [x3]
    ldp x1, x2, [x3, #16]!
    stp w4, w5, [sp], #-8
    ldpsw x6, x7, [x8]
    ldp q0, q1, [x9]
    str w1, [x2, #4]!
    ldr x3, [x4], #-16
    ldrsh w5, [x6, #2]
    ldrsb x7, [x8, x9]
    ldur w10, [x11, #-3]
    str q2, [x12]
    ldr s3, [x13]
    strb wzr, [x14]
    dc cvac, x1
    dc zva, x1
    ldxr x1, [x2]
    ldar w1, [x2]
    ld1 {v0.16b}, [x1]
    ldadd w1, w2, [x3]
