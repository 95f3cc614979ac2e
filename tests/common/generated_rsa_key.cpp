/*
 * Gives the tests an RSA private key of the requested size, which the caller owns. It first runs
 * the openssl command and parses the PEM key it prints. If that yields nothing, it generates the
 * key in-process.
 */
#include "generated_rsa_key.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

/* The key that `openssl genpkey` writes, or NULL when the command cannot make one. It runs
 * through posix_spawn, which runs no fork handlers (the engine's, in the engine's tests),
 * with no environment of the test's. */
EVP_PKEY *made_by_command(unsigned int bits)
{
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child. Only the dup2 copy on standard output
    // survives exec.
    if (pipe2(out, O_CLOEXEC) != 0)
        return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = ZORVEL_OPENSSL_COMMAND, size = "rsa_keygen_bits:" + std::to_string(bits);
    std::string words[] = {"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", size};
    char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(),
                    words[4].data(), words[5].data(), nullptr};
    char *envp[] = {nullptr};
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    // Once the parent's write end is closed, read returns 0 when the child exits instead of
    // blocking forever.
    close(out[1]);
    std::string pem;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        // Interrupted reads are retried; any other read error ends the loop with what was read so
        // far.
        while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
            if (n > 0)
                pem.append(buffer, static_cast<size_t>(n));
            else if (errno != EINTR)
                break;
        }
    }
    close(out[0]);
    if (spawned != 0)
        return nullptr;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return nullptr;
    // A signal or a nonzero exit counts as no key, even if some output arrived.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return nullptr;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Empty or partial output makes the PEM parse return NULL.
    EVP_PKEY *key = bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return key;
}

} // namespace

EVP_PKEY *generated_rsa_key(unsigned int bits)
{
    if (EVP_PKEY *key = made_by_command(bits))
        return key;
    // Reached when the command made no key.
    return EVP_RSA_gen(bits);
}
