// Opens OpenSSL's libcrypto and libp11 on the first call into them, not when a program starts.
//
// Mapping and relocating libcrypto is about a tenth of the page faults of a
// sync run's start, and many runs (an empty or unchanged folder without
// encryption) never call it. Each OpenSSL or libp11
// function that the libraries call is defined here as a hidden stub that jumps
// through its own slot; the slot first points at a resolver that opens the
// library, looks the function up, stores it in the slot and jumps to it with
// the caller's arguments untouched. The stubs are hidden, so only the library
// they are linked into binds to them: a program or plug-in that links
// libcrypto itself still gets the real functions, and both reach the one copy
// of libcrypto, as the loader shares a library by its soname.
//
// A function missing from the list below binds to libcrypto or libp11 at link
// time, and the library then needs it at start again (which
// test_driver_startup_libraries reports): add each new function to the list.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

#if !defined(__x86_64__) || !defined(__ELF__)
#error "the deferred OpenSSL stubs are written for x86-64 ELF; link OpenSSL directly elsewhere"
#endif

// Every function of libcrypto (C) and libp11 (P) that the common and sync
// libraries call.
#define HALVIK_DEFERRED_SYMBOLS(X) \
    X(C, BIO_ctrl_pending) X(C, BIO_free_all) X(C, BIO_new) X(C, BIO_read) X(C, BIO_s_mem) X(C, BIO_write) \
    X(C, CMS_ContentInfo_free) X(C, CMS_get0_signers) X(C, CMS_sign) X(C, CMS_verify) \
    X(C, ENGINE_get_default_RSA) \
    X(C, ERR_clear_error) X(C, ERR_error_string_n) X(C, ERR_get_error) X(C, ERR_get_error_all) \
    X(C, ERR_lib_error_string) X(C, ERR_peek_error) X(C, ERR_print_errors) X(C, ERR_reason_error_string) \
    X(C, EVP_CIPHER_CTX_ctrl) X(C, EVP_CIPHER_CTX_free) X(C, EVP_CIPHER_CTX_new) X(C, EVP_CIPHER_CTX_set_padding) \
    X(C, EVP_CIPHER_get_key_length) X(C, EVP_DecryptFinal_ex) X(C, EVP_DecryptInit_ex) X(C, EVP_DecryptUpdate) \
    X(C, EVP_DigestFinal_ex) X(C, EVP_DigestInit_ex) X(C, EVP_DigestUpdate) \
    X(C, EVP_EncryptFinal_ex) X(C, EVP_EncryptInit_ex) X(C, EVP_EncryptUpdate) \
    X(C, EVP_MD_CTX_free) X(C, EVP_MD_CTX_new) X(C, EVP_MD_fetch) \
    X(C, EVP_PKEY_CTX_free) X(C, EVP_PKEY_CTX_new) X(C, EVP_PKEY_CTX_new_id) X(C, EVP_PKEY_CTX_set_rsa_keygen_bits) \
    X(C, EVP_PKEY_CTX_set_rsa_mgf1_md) X(C, EVP_PKEY_CTX_set_rsa_oaep_md) X(C, EVP_PKEY_CTX_set_rsa_padding) \
    X(C, EVP_PKEY_decrypt) X(C, EVP_PKEY_decrypt_init) X(C, EVP_PKEY_encrypt) X(C, EVP_PKEY_encrypt_init) \
    X(C, EVP_PKEY_free) X(C, EVP_PKEY_keygen) X(C, EVP_PKEY_keygen_init) \
    X(C, EVP_aes_128_gcm) X(C, EVP_aes_256_gcm) X(C, EVP_sha1) X(C, EVP_sha256) X(C, EVP_sha3_256) \
    X(C, OPENSSL_sk_free) X(C, OPENSSL_sk_num) X(C, OPENSSL_sk_value) \
    X(C, PEM_read_bio_PUBKEY) X(C, PEM_read_bio_PrivateKey) X(C, PEM_read_bio_X509) \
    X(C, PEM_write_bio_PKCS8PrivateKey) X(C, PEM_write_bio_PUBKEY) X(C, PEM_write_bio_PrivateKey) \
    X(C, PEM_write_bio_X509) X(C, PEM_write_bio_X509_REQ) \
    X(C, PKCS5_PBKDF2_HMAC) X(C, RAND_bytes) \
    X(C, X509_NAME_add_entry_by_txt) X(C, X509_NAME_free) X(C, X509_NAME_new) \
    X(C, X509_REQ_free) X(C, X509_REQ_new) X(C, X509_REQ_set_pubkey) X(C, X509_REQ_set_subject_name) \
    X(C, X509_REQ_set_version) X(C, X509_REQ_sign) \
    X(C, X509_check_private_key) X(C, X509_cmp) X(C, X509_free) X(C, X509_verify) \
    X(C, d2i_CMS_bio) X(C, i2d_CMS_bio) \
    X(P, PKCS11_CTX_free) X(P, PKCS11_CTX_load) X(P, PKCS11_CTX_new) X(P, PKCS11_enumerate_certs) \
    X(P, PKCS11_enumerate_slots) X(P, PKCS11_find_key) X(P, PKCS11_find_next_token) \
    X(P, PKCS11_get_private_key) X(P, PKCS11_is_logged_in) X(P, PKCS11_login) X(P, PKCS11_open_session) \
    X(P, PKCS11_release_all_slots)

enum HalvikDeferredLibrary { C, P, LibraryCount };

// Read by the resolver; its address is what a first call passes in %r11.
struct HalvikDeferredSymbol
{
    void **slot;
    HalvikDeferredLibrary library;
    const char *name;
};

namespace {

const char *const sonames[LibraryCount] = {HALVIK_LIBCRYPTO_SONAME, HALVIK_LIBP11_SONAME};
std::once_flag opened[LibraryCount];
std::atomic<void *> handles[LibraryCount];

[[noreturn]] void fail(const char *what, const char *name, const char *error)
{
    // Nothing can go on without the function the caller is about to run; the
    // loader would have stopped the program at start the same way.
    std::fprintf(stderr, "halvik: cannot %s %s: %s\n", what, name, error ? error : "unknown error");
    std::abort();
}

void *openLibrary(HalvikDeferredLibrary library)
{
    std::call_once(opened[library], [library] {
        // RTLD_GLOBAL as at start, so that libp11 and later TLS plug-ins share this copy.
        void *handle = dlopen(sonames[library], RTLD_NOW | RTLD_GLOBAL);
        if (!handle)
            fail("open", sonames[library], dlerror());
        handles[library].store(handle, std::memory_order_release);
    });
    return handles[library].load(std::memory_order_acquire);
}

} // namespace

extern "C" {
// Called by the stubs' shared entry with a symbol's descriptor; returns the
// function's address after storing it in the symbol's slot. Racing callers
// store the same address.
__attribute__((visibility("hidden"), used)) void *halvik_deferred_resolve(const void *descriptor)
{
    const auto *symbol = static_cast<const HalvikDeferredSymbol *>(descriptor);
    void *function = dlsym(openLibrary(symbol->library), symbol->name);
    if (!function)
        fail("find", symbol->name, dlerror());
    __atomic_store_n(symbol->slot, function, __ATOMIC_RELEASE);
    return function;
}

#define HALVIK_DECLARE(library, name) \
    __attribute__((visibility("hidden"))) void halvik_deferred_first_##name(); \
    __attribute__((visibility("hidden"))) void *halvik_deferred_slot_##name = reinterpret_cast<void *>(&halvik_deferred_first_##name); \
    __attribute__((visibility("hidden"))) extern const HalvikDeferredSymbol halvik_deferred_symbol_##name; \
    const HalvikDeferredSymbol halvik_deferred_symbol_##name = {&halvik_deferred_slot_##name, library, #name};
HALVIK_DEFERRED_SYMBOLS(HALVIK_DECLARE)
#undef HALVIK_DECLARE
}

// The shared entry saves every register that can carry an argument (the six
// integer ones, %rax for variadic calls and %xmm0-7), asks the resolver for the
// function and jumps to it as if the caller had called it directly. On entry
// the stack holds the caller's return address, so it is 8 off 16-byte
// alignment; %rbp and the 7 pushes and 136 bytes below keep the call aligned.
asm(R"(
    .pushsection .text
    .p2align 4
    .type halvik_deferred_entry, @function
halvik_deferred_entry:
    push %rbp
    mov %rsp, %rbp
    push %rdi
    push %rsi
    push %rdx
    push %rcx
    push %r8
    push %r9
    push %rax
    sub $136, %rsp
    movdqu %xmm0, 0(%rsp)
    movdqu %xmm1, 16(%rsp)
    movdqu %xmm2, 32(%rsp)
    movdqu %xmm3, 48(%rsp)
    movdqu %xmm4, 64(%rsp)
    movdqu %xmm5, 80(%rsp)
    movdqu %xmm6, 96(%rsp)
    movdqu %xmm7, 112(%rsp)
    mov %r11, %rdi
    call halvik_deferred_resolve
    mov %rax, %r11
    movdqu 0(%rsp), %xmm0
    movdqu 16(%rsp), %xmm1
    movdqu 32(%rsp), %xmm2
    movdqu 48(%rsp), %xmm3
    movdqu 64(%rsp), %xmm4
    movdqu 80(%rsp), %xmm5
    movdqu 96(%rsp), %xmm6
    movdqu 112(%rsp), %xmm7
    add $136, %rsp
    pop %rax
    pop %r9
    pop %r8
    pop %rcx
    pop %rdx
    pop %rsi
    pop %rdi
    pop %rbp
    jmp *%r11
    .size halvik_deferred_entry, .-halvik_deferred_entry
    .popsection
)");

// Per function: the stub the library's calls bind to, and the first-call path
// that hands the symbol's descriptor to the shared entry in %r11 (a scratch
// register no call passes arguments in).
#define HALVIK_STUB(library, name) \
    asm("    .pushsection .text\n" \
        "    .globl " #name "\n" \
        "    .hidden " #name "\n" \
        "    .type " #name ", @function\n" \
        #name ":\n" \
        "    jmp *halvik_deferred_slot_" #name "(%rip)\n" \
        "    .size " #name ", .-" #name "\n" \
        "    .globl halvik_deferred_first_" #name "\n" \
        "    .hidden halvik_deferred_first_" #name "\n" \
        "    .type halvik_deferred_first_" #name ", @function\n" \
        "halvik_deferred_first_" #name ":\n" \
        "    lea halvik_deferred_symbol_" #name "(%rip), %r11\n" \
        "    jmp halvik_deferred_entry\n" \
        "    .size halvik_deferred_first_" #name ", .-halvik_deferred_first_" #name "\n" \
        "    .popsection\n");
HALVIK_DEFERRED_SYMBOLS(HALVIK_STUB)
#undef HALVIK_STUB
