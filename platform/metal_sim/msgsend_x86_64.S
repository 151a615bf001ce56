/* objc_msgSend for x86-64 (System V): looks the method up for the receiver
 * and the selector and jumps to it with every argument register and the
 * stack exactly as the caller left them, so that whatever type the caller
 * cast objc_msgSend to (structs passed by value on the stack, double
 * results, integer results) reaches the method unchanged.
 * A nil receiver returns zero in rax, rdx, xmm0 and xmm1. */

#if defined(__CET__)
#define MSIM_ENDBR endbr64
#else
#define MSIM_ENDBR
#endif

    .text

    .globl  objc_msgSend
    .type   objc_msgSend, @function
    .p2align 4
objc_msgSend:
    .cfi_startproc
    MSIM_ENDBR
    testq   %rdi, %rdi
    jz      .Lnil

    pushq   %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq    %rsp, %rbp
    .cfi_def_cfa_register %rbp

    /* 8 vector registers (128 bytes) + 7 general ones (56) + pad = 192,
     * keeping rsp 16-byte aligned for the call. */
    subq    $192, %rsp
    movdqa  %xmm0,   0(%rsp)
    movdqa  %xmm1,  16(%rsp)
    movdqa  %xmm2,  32(%rsp)
    movdqa  %xmm3,  48(%rsp)
    movdqa  %xmm4,  64(%rsp)
    movdqa  %xmm5,  80(%rsp)
    movdqa  %xmm6,  96(%rsp)
    movdqa  %xmm7, 112(%rsp)
    movq    %rdi, 128(%rsp)
    movq    %rsi, 136(%rsp)
    movq    %rdx, 144(%rsp)
    movq    %rcx, 152(%rsp)
    movq    %r8,  160(%rsp)
    movq    %r9,  168(%rsp)
    movq    %rax, 176(%rsp)

    /* sim_msg_lookup(receiver = rdi, selector = rsi) -> method in rax */
    call    sim_msg_lookup
    movq    %rax, %r11

    movdqa    0(%rsp), %xmm0
    movdqa   16(%rsp), %xmm1
    movdqa   32(%rsp), %xmm2
    movdqa   48(%rsp), %xmm3
    movdqa   64(%rsp), %xmm4
    movdqa   80(%rsp), %xmm5
    movdqa   96(%rsp), %xmm6
    movdqa  112(%rsp), %xmm7
    movq    128(%rsp), %rdi
    movq    136(%rsp), %rsi
    movq    144(%rsp), %rdx
    movq    152(%rsp), %rcx
    movq    160(%rsp), %r8
    movq    168(%rsp), %r9
    movq    176(%rsp), %rax

    movq    %rbp, %rsp
    popq    %rbp
    .cfi_def_cfa %rsp, 8
    jmp     *%r11

.Lnil:
    xorl    %eax, %eax
    xorl    %edx, %edx
    pxor    %xmm0, %xmm0
    pxor    %xmm1, %xmm1
    ret
    .cfi_endproc
    .size   objc_msgSend, .-objc_msgSend

/* The method of anything that cannot be dispatched: all results zero. */
    .globl  sim_nil_imp
    .hidden sim_nil_imp
    .type   sim_nil_imp, @function
    .p2align 4
sim_nil_imp:
    .cfi_startproc
    MSIM_ENDBR
    xorl    %eax, %eax
    xorl    %edx, %edx
    pxor    %xmm0, %xmm0
    pxor    %xmm1, %xmm1
    ret
    .cfi_endproc
    .size   sim_nil_imp, .-sim_nil_imp

    .section .note.GNU-stack,"",@progbits
