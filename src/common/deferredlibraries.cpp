// Opens libcrypto, libp11, libsodium and libfuse3 on the first call into them, not when a program starts.
//
// Mapping and relocating a library costs every start its page faults and
// symbol look-ups, and many runs never call these: an empty or unchanged
// folder without encryption hashes nothing (libcrypto, libp11), only a managed
// client checks signed policies or seals reports (libsodium), and only the
// Cloud Files stand-in mounts (libfuse3). Each function of theirs that the
// libraries call is defined here as a hidden stub that jumps through its own
// slot; the slot first points at a resolver that opens the library, looks the
// function up, stores it in the slot and jumps to it with the caller's
// arguments untouched. The stubs are hidden, so only the library they are
// linked into binds to them: a program, test or plug-in that links one of
// these libraries itself still gets the real functions, and both reach the
// one copy, as the loader shares a library by its soname.
//
// A library that cannot be opened stops the program with its name and the
// loader's reason at the first call, as the loader would have at start;
// except behind the calls that already report failure to their callers, each
// library's first call: sodium_init() then returns -1 and fuse_session_new()
// no session (the managed client and the mount say so their own way).
//
// A function missing from the lists below binds to its library at link time,
// and the library then needs it at start again (which
// test_driver_startup_libraries reports): add each new function to a list.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

#if !defined(__x86_64__) || !defined(__ELF__)
#error "the deferred library stubs are written for x86-64 ELF; link the libraries directly elsewhere"
#endif

// Every function of libcrypto (C), libp11 (P), libsodium (S) and libfuse3 (F)
// that the common and sync libraries call, but the first calls (below). V
// names the version the linker binds: libfuse3 has several versions of some
// functions, and dlsym() would give the newest, which need not be the one the
// callers were compiled for.
#define HALVIK_DEFERRED_SYMBOLS(X, V) \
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
    X(P, PKCS11_release_all_slots) \
    X(S, crypto_box_keypair) X(S, crypto_box_seal) X(S, crypto_box_seal_open) X(S, crypto_scalarmult_base) \
    X(S, crypto_sign_verify_detached) \
    V(F, fuse_add_direntry, "FUSE_3.0") V(F, fuse_reply_attr, "FUSE_3.0") V(F, fuse_reply_buf, "FUSE_3.0") \
    V(F, fuse_reply_create, "FUSE_3.0") V(F, fuse_reply_entry, "FUSE_3.0") V(F, fuse_reply_err, "FUSE_3.0") \
    V(F, fuse_reply_none, "FUSE_3.0") V(F, fuse_reply_open, "FUSE_3.0") V(F, fuse_reply_readlink, "FUSE_3.0") \
    V(F, fuse_reply_statfs, "FUSE_3.0") V(F, fuse_reply_write, "FUSE_3.0") V(F, fuse_reply_xattr, "FUSE_3.0") \
    V(F, fuse_req_ctx, "FUSE_3.0") V(F, fuse_req_interrupt_func, "FUSE_3.0") V(F, fuse_req_userdata, "FUSE_3.0") \
    V(F, fuse_session_destroy, "FUSE_3.0") V(F, fuse_session_exit, "FUSE_3.0") V(F, fuse_session_mount, "FUSE_3.0") \
    V(F, fuse_session_unmount, "FUSE_3.0") \
    V(F, fuse_loop_cfg_create, "FUSE_3.12") V(F, fuse_loop_cfg_destroy, "FUSE_3.12") \
    V(F, fuse_loop_cfg_set_idle_threads, "FUSE_3.12") V(F, fuse_loop_cfg_set_max_threads, "FUSE_3.12") \
    V(F, fuse_session_loop_mt, "FUSE_3.12")

enum HalvikDeferredLibrary { C, P, S, F, LibraryCount };

// Read by the resolver; its address is what a first call passes in %r11.
struct HalvikDeferredSymbol
{
    void **slot;
    HalvikDeferredLibrary library;
    const char *name;
    const char *version; // null: the library does not version the symbol
};

namespace {

const char *const sonames[LibraryCount] = {HALVIK_LIBCRYPTO_SONAME, HALVIK_LIBP11_SONAME, HALVIK_LIBSODIUM_SONAME,
    HALVIK_LIBFUSE3_SONAME};
std::once_flag opened[LibraryCount];
std::atomic<void *> handles[LibraryCount];

[[noreturn]] void fail(const char *what, const char *name, const char *error)
{
    // Nothing can go on without the function the caller is about to run; the
    // loader would have stopped the program at start the same way.
    std::fprintf(stderr, "halvik: cannot %s %s: %s\n", what, name, error ? error : "unknown error");
    std::abort();
}

// The library's handle, or null when it cannot be opened (said once on
// standard error, whether or not the caller can go on without it).
void *tryOpenLibrary(HalvikDeferredLibrary library)
{
    std::call_once(opened[library], [library] {
        // RTLD_GLOBAL as at start, so that libp11 and later TLS plug-ins share this copy.
        void *handle = dlopen(sonames[library], RTLD_NOW | RTLD_GLOBAL);
        if (!handle) {
            const char *error = dlerror();
            std::fprintf(stderr, "halvik: cannot open %s: %s\n", sonames[library], error ? error : "unknown error");
        }
        handles[library].store(handle, std::memory_order_release);
    });
    return handles[library].load(std::memory_order_acquire);
}

void *openLibrary(HalvikDeferredLibrary library)
{
    void *handle = tryOpenLibrary(library);
    if (!handle)
        std::abort(); // said why above
    return handle;
}

void *find(void *handle, const char *name, const char *version)
{
    void *function = version ? dlvsym(handle, name, version) : dlsym(handle, name);
    if (!function)
        fail("find", name, dlerror());
    return function;
}

// A first call that can report failure: the function, or null when its
// library cannot be opened.
template<typename Function>
Function *tryFind(HalvikDeferredLibrary library, const char *name, const char *version)
{
    void *handle = tryOpenLibrary(library);
    return handle ? reinterpret_cast<Function *>(find(handle, name, version)) : nullptr;
}

} // namespace

extern "C" {
// Called by the stubs' shared entry with a symbol's descriptor; returns the
// function's address after storing it in the symbol's slot. Racing callers
// store the same address.
__attribute__((visibility("hidden"), used)) void *halvik_deferred_resolve(const void *descriptor)
{
    const auto *symbol = static_cast<const HalvikDeferredSymbol *>(descriptor);
    void *function = find(openLibrary(symbol->library), symbol->name, symbol->version);
    __atomic_store_n(symbol->slot, function, __ATOMIC_RELEASE);
    return function;
}

#define HALVIK_DECLARE_VERSIONED(library, name, version) \
    __attribute__((visibility("hidden"))) void halvik_deferred_first_##name(); \
    __attribute__((visibility("hidden"))) void *halvik_deferred_slot_##name = reinterpret_cast<void *>(&halvik_deferred_first_##name); \
    __attribute__((visibility("hidden"))) extern const HalvikDeferredSymbol halvik_deferred_symbol_##name; \
    const HalvikDeferredSymbol halvik_deferred_symbol_##name = {&halvik_deferred_slot_##name, library, #name, version};
#define HALVIK_DECLARE(library, name) HALVIK_DECLARE_VERSIONED(library, name, nullptr)
HALVIK_DEFERRED_SYMBOLS(HALVIK_DECLARE, HALVIK_DECLARE_VERSIONED)
#undef HALVIK_DECLARE
#undef HALVIK_DECLARE_VERSIONED

// The first calls of libsodium and libfuse3, whose callers handle their
// failure: with the library missing they fail as the library itself can,
// and the caller says what it could not do. Only the calling convention
// matters here, so the library's types are left opaque.
__attribute__((visibility("hidden"))) int sodium_init()
{
    static const auto real = tryFind<int()>(S, "sodium_init", nullptr);
    return real ? real() : -1;
}

__attribute__((visibility("hidden"))) void *fuse_session_new(void *args, const void *operations, size_t size, void *userdata)
{
    static const auto real = tryFind<void *(void *, const void *, size_t, void *)>(F, "fuse_session_new", "FUSE_3.0");
    return real ? real(args, operations, size, userdata) : nullptr;
}

// Called after a failed fuse_session_new() too: without the library nothing
// of it was allocated in the arguments.
__attribute__((visibility("hidden"))) void fuse_opt_free_args(void *args)
{
    static const auto real = tryFind<void(void *)>(F, "fuse_opt_free_args", "FUSE_3.0");
    if (real)
        real(args);
}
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
#define HALVIK_STUB_VERSIONED(library, name, version) HALVIK_STUB(library, name)
HALVIK_DEFERRED_SYMBOLS(HALVIK_STUB, HALVIK_STUB_VERSIONED)
#undef HALVIK_STUB_VERSIONED
#undef HALVIK_STUB
