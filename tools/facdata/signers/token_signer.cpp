// A factory key in a PKCS#11 token, reached through OpenSSL's PKCS#11 engine. The private
// key never leaves the token: the token computes every RSA private operation. All of the
// token code is here, behind zuvfactory::Signer, so that a provider can take its place.
//
// The engine and the token's module run in a signer process of their own (token_child.h):
// the station's side checks the URI and the PIN, starts the process, and hands it the
// key's opening and each signature as requests; the process makes every PKCS#11 call. A
// module that lost its server keeps its dead connection until it is finalised, and the
// engine cannot be loaded again in a process where it has opened a key: a new process
// gets both afresh.
//
// OpenSSL 3 deprecates the engine interface, and the build treats warnings as errors.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string_view>
#include <thread>

#include <dlfcn.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <p11-kit/pkcs11.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/ui.h>

#include "common/handle.h"
#include "facdata/signers/key_io.h"
#include "facdata/signers/signers.h"
#include "facdata/signers/token_child.h"

namespace facdata {
namespace {

using zuvfactory::ByteView;
using zuvfactory::Padding;

constexpr std::string_view kScheme = "pkcs11:";

// OpenSSL's queued errors, oldest first; the queue is left empty.
std::string QueuedErrors()
{
    std::string reasons;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        reasons += (reasons.empty() ? "" : "; ") + std::string(text);
    }
    return reasons.empty() ? "no reason given" : reasons;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string PercentDecoded(std::string_view text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// A PKCS#11 URI split into its attributes: path attributes between ';', query
// attributes between '&' after '?'.
struct Uri {
    struct Attribute {
        std::string name;
        std::string value;  // as written, percent-encoded
        bool query;
    };
    std::vector<Attribute> attributes;

    static Uri Parse(std::string_view text)
    {
        Uri uri;
        text.remove_prefix(kScheme.size());
        size_t question = text.find('?');
        std::string_view path = text.substr(0, question);
        std::string_view query = question == std::string_view::npos ? std::string_view {} : text.substr(question + 1);
        auto split = [&uri](std::string_view part, char separator, bool isQuery) {
            while (!part.empty()) {
                size_t end = part.find(separator);
                std::string_view item = part.substr(0, end);
                if (!item.empty()) {
                    size_t eq = item.find('=');
                    std::string_view value = eq == std::string_view::npos ? std::string_view {} : item.substr(eq + 1);
                    uri.attributes.push_back({std::string(item.substr(0, eq)), std::string(value), isQuery});
                }
                if (end == std::string_view::npos) break;
                part.remove_prefix(end + 1);
            }
        };
        split(path, ';', false);
        split(query, '&', true);
        return uri;
    }

    const Attribute *Find(std::string_view name) const
    {
        for (const Attribute &attribute : attributes) {
            if (attribute.name == name) return &attribute;
        }
        return nullptr;
    }

    // The URI without attribute `name`.
    std::string TextWithout(std::string_view name) const
    {
        std::string path;
        std::string query;
        for (const Attribute &attribute : attributes) {
            if (attribute.name == name) continue;
            std::string &into = attribute.query ? query : path;
            into += (into.empty() ? "" : attribute.query ? "&" : ";") + attribute.name + "=" + attribute.value;
        }
        return std::string(kScheme) + path + (query.empty() ? "" : "?" + query);
    }
};

// The PIN of a pin-source attribute: a file, named by a "file:" URI or a path.
std::string PinOfSource(const std::string &source)
{
    std::string path = PercentDecoded(source);
    if (path.rfind("file://", 0) == 0) {
        path.erase(0, 7);
    } else if (path.rfind("file:", 0) == 0) {
        path.erase(0, 5);
    }
    return SecretOfFile(path, "PIN");
}

// The engine may ask for a PIN through a user interface; this one never prompts.
int RefusePrompt(UI *, UI_STRING *)
{
    return 0;
}

class NoPrompt {
public:
    NoPrompt() : method_(UI_create_method("facdata: no prompts"), UI_destroy_method)
    {
        if (!method_ || UI_method_set_reader(method_.get(), RefusePrompt) != 0) throw Failure {"out of memory"};
    }
    UI_METHOD *get() const { return method_.get(); }

private:
    std::unique_ptr<UI_METHOD, void (*)(UI_METHOD *)> method_;
};

// Where OpenSSL loads engines from: OPENSSL_ENGINES, else its own `ENGINESDIR: "DIR"`.
std::string EnginesDir()
{
    if (const char *dir = std::getenv("OPENSSL_ENGINES"); dir != nullptr && *dir != '\0') return dir;
    std::string_view text = OpenSSL_version(OPENSSL_ENGINES_DIR);
    size_t open = text.find('"');
    size_t close = text.rfind('"');
    return open == std::string_view::npos || close <= open ? "" : std::string(text.substr(open + 1, close - open - 1));
}

// The signer process's PKCS#11 engine: a structural and a functional reference. It is
// loaded through OpenSSL's dynamic engine, of its own rather than the one in OpenSSL's
// list, where it can.
class Engine {
public:
    Engine() : engine_(Load())
    {
        if (engine_ == nullptr) {
            throw Failure {"OpenSSL's PKCS#11 engine is not installed (Debian: libengine-pkcs11-openssl): " +
                           QueuedErrors()};
        }
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;
    ~Engine()
    {
        if (initialised_) ENGINE_finish(engine_);
        ENGINE_free(engine_);
    }
    void Set(const char *command, const std::string &value, const std::string &what)
    {
        if (ENGINE_ctrl_cmd_string(engine_, command, value.c_str(), 0) != 1) {
            throw Failure {"the PKCS#11 engine refused " + what + ": " + QueuedErrors()};
        }
    }
    // The engine prints lines of its own on standard error ("Login failed") beside the
    // errors it queues; once the key is open the tool says only the queued reasons.
    void Quiet()
    {
        if (ENGINE_ctrl_cmd_string(engine_, "QUIET", nullptr, 0) != 1) ERR_clear_error();
    }
    bool Init()
    {
        initialised_ = ENGINE_init(engine_) == 1;
        return initialised_;
    }
    ENGINE *get() const { return engine_; }

private:
    static ENGINE *Load()
    {
        ENGINE *engine = ENGINE_by_id("dynamic");
        if (engine == nullptr) return ENGINE_by_id("pkcs11");
        const std::string path = EnginesDir() + "/pkcs11.so";
        if (ENGINE_ctrl_cmd_string(engine, "SO_PATH", path.c_str(), 0) != 1 ||
            ENGINE_ctrl_cmd_string(engine, "ID", "pkcs11", 0) != 1 ||
            ENGINE_ctrl_cmd_string(engine, "LIST_ADD", "0", 0) != 1 ||
            ENGINE_ctrl_cmd_string(engine, "LOAD", nullptr, 0) != 1) {
            ENGINE_free(engine);
            ERR_clear_error();
            return ENGINE_by_id("pkcs11");
        }
        return engine;
    }

    ENGINE *engine_;
    bool initialised_ = false;
};

// What the engine prints on standard error while it opens a key, kept from the terminal:
// its lines say what its queued errors do not (a module that has not yet enumerated its
// slots and a token not yet seen are both only "invalid parameter" or "object not found"
// in the queue). The signer process opens its key before it serves anything else.
class EngineLines {
public:
    EngineLines() : file_(::memfd_create("facdata-engine", MFD_CLOEXEC)), saved_(-1)
    {
        std::fflush(stderr);
        if (file_.valid()) saved_ = zuv::UniqueFd(::dup(STDERR_FILENO));
        if (saved_.valid() && ::dup2(file_.get(), STDERR_FILENO) < 0) saved_.reset();
    }
    EngineLines(const EngineLines &) = delete;
    EngineLines &operator=(const EngineLines &) = delete;
    ~EngineLines() { Restore(); }

    // Standard error back as it was; the engine's lines, joined by "; ".
    std::string Take()
    {
        Restore();
        std::string text;
        if (!file_.valid() || ::lseek(file_.get(), 0, SEEK_SET) != 0) return text;
        char buf[1024];
        ssize_t n = 0;
        while (text.size() < 8192 && (n = ::read(file_.get(), buf, sizeof(buf))) > 0) text.append(buf, n);
        std::string joined;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) joined += (joined.empty() ? "" : "; ") + text.substr(start, end - start);
            start = end + 1;
        }
        return joined;
    }

private:
    void Restore()
    {
        if (!saved_.valid()) return;
        std::fflush(stderr);
        (void)::dup2(saved_.get(), STDERR_FILENO);
        saved_.reset();
    }

    zuv::UniqueFd file_;
    zuv::UniqueFd saved_;
};

std::string KeyKind(EVP_PKEY *key)
{
    int id = EVP_PKEY_get_base_id(key);
    const char *name = id == EVP_PKEY_RSA ? "RSA" : id == EVP_PKEY_EC ? "EC" : "non-RSA";
    return std::string(name) + "-" + std::to_string(EVP_PKEY_get_bits(key));
}

// A token that did not open. Transient ones are tried again: a module that has not yet
// seen its slots, a token not yet initialised in a module that another process is
// starting, a server in front of the token that refuses connections while it restarts.
// A PIN the token refused or a key that is not there are never transient: trying a
// wrong PIN again would lock the token.
struct NotOpenedFailure {
    Failure failure;
    bool transient;
};

constexpr std::string_view kTransientReasons[] = {
    "Failed to enumerate slots",      // also what a client module says while its server is away
    "No matching initialized token",  // the engine found no token of the URI's attributes
    "Connection refused",
    // Logins that a module busy with other starts failed without judging the PIN: the
    // token read half-way, as if it had no user PIN yet.
    "PKCS#11 module::General Error",
    "PKCS#11 module::User pin not initialized",
};

bool IsTransient(std::string_view reasons)
{
    for (std::string_view reason : kTransientReasons) {
        if (reasons.find(reason) != std::string_view::npos) return true;
    }
    return false;
}

// A transient reason in a few words, for the line before each new try; the whole reason
// ends the run if no try opens the key.
std::string Brief(const std::string &reasons)
{
    static constexpr std::pair<std::string_view, std::string_view> kBriefs[] = {
        {"Failed to enumerate slots", "the module shows no slots (a token server away?)"},
        {"No matching initialized token", "no initialised token of that label"},
        {"Connection refused", "the token's server refuses connections"},
        {"PKCS#11 module::General Error", "the login failed without a verdict on the PIN"},
        {"PKCS#11 module::User pin not initialized", "the token is not ready for a login"},
    };
    for (const auto &[reason, brief] : kBriefs) {
        if (reasons.find(reason) != std::string::npos) return std::string(brief);
    }
    // A signer process lost: its own first words.
    constexpr size_t kMost = 120;
    std::string text = reasons.substr(0, reasons.find(" ("));
    return text.size() > kMost ? text.substr(0, kMost) + "..." : text;
}

// The labels of the tokens `module` shows (through p11-kit's proxy, the system's
// configured modules, when none is named); nothing when the module cannot be asked.
// Called in a signer process of its own, which ends after it.
std::optional<std::vector<std::string>> TokenLabels(const std::string &module)
{
    void *library = ::dlopen(module.empty() ? "p11-kit-proxy.so" : module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return std::nullopt;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST *functions = nullptr;
    CK_C_INITIALIZE_ARGS init {};
    init.flags = CKF_OS_LOCKING_OK;
    if (getList == nullptr || getList(&functions) != CKR_OK || functions == nullptr ||
        functions->C_Initialize(&init) != CKR_OK) {
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> labels;
    CK_ULONG count = 0;
    std::vector<CK_SLOT_ID> slots;
    if (functions->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK) {
        slots.resize(count);
        if (count == 0 || functions->C_GetSlotList(CK_TRUE, slots.data(), &count) == CKR_OK) {
            slots.resize(count);
            labels.emplace();
            for (CK_SLOT_ID slot : slots) {
                CK_TOKEN_INFO info {};
                // A slot's free token, not yet initialised, has no label to give.
                if (functions->C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0)
                    continue;
                std::string label(reinterpret_cast<const char *>(info.label), sizeof(info.label));
                label.erase(label.find_last_not_of(' ') + 1);
                labels->push_back(label);
            }
        }
    }
    functions->C_Finalize(nullptr);
    return labels;
}

// Why a key did not open, in the words of the token where it gave any.
NotOpenedFailure NotOpened(const std::string &uri, const std::string &module, KeyUse use,
                           const std::string &engineLines)
{
    std::string reasons = QueuedErrors();
    if (!engineLines.empty()) reasons += " (the engine: " + engineLines + ")";
    std::string kind = use == KeyUse::kSign ? "private" : "public";
    if (reasons.find("PIN incorrect") != std::string::npos || reasons.find("PIN locked") != std::string::npos ||
        reasons.find("PIN invalid") != std::string::npos) {
        return {Failure {"the token refused the PIN for " + uri + ": " + reasons}, false};
    }
    // A token not (yet) seen is retried; a key missing from a token that is there is not.
    bool transient = IsTransient(reasons);
    if (reasons.find("object not found") != std::string::npos) {
        return {Failure {"no token and " + kind + " key match " + uri + " in " + module +
                         " (check token= and object= or id=): " + reasons},
                transient};
    }
    return {Failure {"cannot open the " + kind + " key " + uri + " through " + module + ": " + reasons}, transient};
}

std::string ModuleShown(const std::string &module)
{
    return module.empty() ? "the system's configured modules" : module;
}

// What the station and its signer process say to each other. A request is kOpen once,
// then kSign any number of times; each is answered, in order, by kOpened or kSigned, or
// by kRefused with the kind of failure and its message.
constexpr uint8_t kOpen = 'O';     // use, URI as given, URI for the engine, module, has a PIN, PIN
constexpr uint8_t kSign = 'S';     // how, PSS salt length, message
constexpr uint8_t kOpened = 'K';   // the public key, PEM
constexpr uint8_t kSigned = 'G';   // the signature or block
constexpr uint8_t kRefused = 'E';  // failure, message
constexpr uint8_t kList = 'L';     // module: the labels of the tokens it shows
constexpr uint8_t kListed = 'T';   // how many, then each label
enum How : uint8_t { kPkcs1Digest, kPssDigest, kRawBlock };
enum Refusal : uint8_t { kNotOpened, kNotOpenedTransient, kFailed, kSignFailed };

// The signer process's key: the engine started with the module and the PIN, the key
// loaded through it.
class OpenedKey {
public:
    OpenedKey(const std::string &uri, const std::string &engineUri, const std::string &module, KeyUse use,
              const std::optional<std::string> &pin)
        : key_(nullptr, EVP_PKEY_free)
    {
        ERR_clear_error();
        if (!module.empty()) engine_.Set("MODULE_PATH", module, "the module " + module);
        if (pin) engine_.Set("PIN", *pin, "the PIN");
        if (!engine_.Init()) {
            std::string reasons = QueuedErrors();
            throw NotOpenedFailure {Failure {"cannot start the PKCS#11 engine: " + reasons}, IsTransient(reasons)};
        }
        EngineLines lines;
        EVP_PKEY *key = use == KeyUse::kSign
                            ? ENGINE_load_private_key(engine_.get(), engineUri.c_str(), noPrompt_.get(), nullptr)
                            : ENGINE_load_public_key(engine_.get(), engineUri.c_str(), noPrompt_.get(), nullptr);
        std::string said = lines.Take();
        engine_.Quiet();
        if (key == nullptr) throw NotOpened(uri, ModuleShown(module), use, said);
        key_.reset(key);
        if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != zuvfactory::kKeyBits) {
            throw Failure {"the token's key " + uri + " is an " + KeyKind(key) + " key; an RSA-2048 key is needed"};
        }
        std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new(BIO_s_mem()), BIO_free);
        if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) {
            throw Failure {"cannot write the public key of " + uri + ": " + QueuedErrors()};
        }
        char *data = nullptr;
        long len = BIO_get_mem_data(bio.get(), &data);
        publicPem_.assign(data, static_cast<size_t>(len));
    }

    const std::string &PublicPem() const { return publicPem_; }

    // The token's signature (`how`: a SHA-256 digest signature, or the raw PKCS#1 v1.5
    // block of the message); nothing when the token failed, its reasons queued.
    std::optional<Bytes> Sign(How how, int pssSaltLen, ByteView message) const
    {
        return how == kRawBlock ? Block(message) : Digest(how == kPssDigest, pssSaltLen, message);
    }

private:
    std::optional<Bytes> Digest(bool pss, int pssSaltLen, ByteView message) const
    {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_PKEY_CTX *pctx = nullptr;
        if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key_.get()) != 1) return std::nullopt;
        // The init resets the padding, so it is set after it.
        bool ok = pss ? EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, pssSaltLen) == 1 &&
                            EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1
                      : EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
        size_t len = 0;
        if (!ok || EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) return std::nullopt;
        Bytes signature(len);
        if (EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1) return std::nullopt;
        signature.resize(len);
        return signature;
    }

    std::optional<Bytes> Block(ByteView message) const
    {
        std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
        // PKCS#1 v1.5 padding and no digest: the token's raw type-1 signature.
        size_t len = 0;
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_sign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
            return std::nullopt;
        }
        Bytes block(len);
        if (EVP_PKEY_sign(ctx.get(), block.data(), &len, message.data(), message.size()) != 1) return std::nullopt;
        block.resize(len);
        return block;
    }

    NoPrompt noPrompt_;
    Engine engine_;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key_;
    std::string publicPem_;
};

void Refuse(FrameWriter &answer, Refusal refusal, const std::string &message)
{
    answer.Byte(kRefused).Byte(refusal).Text(message);
}

// The signer process's answer to one request.
void Answer(Bytes &request, std::unique_ptr<OpenedKey> &key, FrameWriter &answer)
{
    FrameReader reader(request);
    uint8_t kind = reader.Byte();
    if (kind == kOpen && !key) {
        auto use = static_cast<KeyUse>(reader.Byte());
        std::string uri = reader.Text();
        std::string engineUri = reader.Text();
        std::string module = reader.Text();
        bool hasPin = reader.Byte() != 0;
        std::optional<std::string> pin = reader.Text();
        if (!hasPin) pin.reset();
        OPENSSL_cleanse(request.data(), request.size());
        try {
            key = std::make_unique<OpenedKey>(uri, engineUri, module, use, pin);
            answer.Byte(kOpened).Text(key->PublicPem());
        } catch (const NotOpenedFailure &e) {
            Refuse(answer, e.transient ? kNotOpenedTransient : kNotOpened, e.failure.message);
        } catch (const Failure &e) {
            Refuse(answer, kFailed, e.message);
        }
        if (pin) OPENSSL_cleanse(pin->data(), pin->size());
        return;
    }
    if (kind == kList && !key) {
        std::optional<std::vector<std::string>> labels = TokenLabels(reader.Text());
        if (!labels) {
            Refuse(answer, kFailed, "the module could not be asked for its tokens");
            return;
        }
        answer.Byte(kListed).Int(static_cast<int>(labels->size()));
        for (const std::string &label : *labels) answer.Text(label);
        return;
    }
    if (kind == kSign && key) {
        auto how = static_cast<How>(reader.Byte());
        int pssSaltLen = reader.Int();
        Bytes message = reader.Blob();
        ERR_clear_error();
        std::optional<Bytes> signature = key->Sign(how, pssSaltLen, message);
        if (signature) {
            answer.Byte(kSigned).Blob(*signature);
        } else {
            Refuse(answer, kSignFailed, QueuedErrors());
        }
        return;
    }
    Refuse(answer, kFailed, "the token's signer was asked out of turn");
}

// The station's side of a key in the token: its signer process, which holds the open key.
class TokenSigner : public zuvfactory::Signer {
public:
    TokenSigner(const TokenOptions &options, KeyUse use, const std::string &engineUri,
                const std::optional<std::string> &pin)
        : uri_(options.uri), child_(options.signerProgram.empty() ? "/proc/self/exe" : options.signerProgram,
                                    std::chrono::seconds(options.timeoutSeconds))
    {
        std::string kind = use == KeyUse::kSign ? "private" : "public";
        std::string opening =
            "while the " + kind + " key " + uri_ + " was opened through " + ModuleShown(options.module);
        FrameWriter open;
        open.Byte(kOpen).Byte(static_cast<uint8_t>(use)).Text(uri_).Text(engineUri).Text(options.module);
        open.Byte(pin ? 1 : 0).Text(pin ? *pin : "");
        Bytes answer;
        try {
            answer = child_.Call(open.Framed());
        } catch (const TokenChildLost &lost) {
            // A process that did not answer or ended is gone with whatever it saw: a try
            // with a new one may find the token.
            throw NotOpenedFailure {Failure {Lost(lost, opening)}, true};
        }
        FrameReader reader(answer);
        uint8_t what = reader.Byte();
        if (what == kOpened) {
            publicPem_ = reader.Text();
            return;
        }
        if (what != kRefused) throw Failure {"the token's signer answered out of turn " + opening};
        auto refusal = static_cast<Refusal>(reader.Byte());
        std::string message = reader.Text();
        if (refusal == kFailed) throw Failure {message};
        throw NotOpenedFailure {Failure {message}, refusal == kNotOpenedTransient};
    }

    Bytes SignMessage(ByteView message, Padding padding, int pssSaltLen) const override
    {
        Bytes signature = Signed(padding == Padding::kPss ? kPssDigest : kPkcs1Digest, pssSaltLen, message);
        if (!SignatureValid(publicPem_, message, padding, pssSaltLen, signature)) throw Unaccepted();
        return signature;
    }

    Bytes PrivateEncrypt(ByteView message) const override
    {
        Bytes block = Signed(kRawBlock, 0, message);
        if (!BlockOpensTo(publicPem_, block, message)) throw Unaccepted();
        return block;
    }

    std::string PublicPem() const override { return publicPem_; }

private:
    // What a lost signer process is said to have done.
    std::string Lost(const TokenChildLost &lost, const std::string &doing) const
    {
        switch (lost.kind) {
            case TokenChildLost::Kind::kTimedOut:
                return "the token " + lost.reason + " " + doing + "; its signer process was ended";
            case TokenChildLost::Kind::kEnded: return "the token's signer process " + lost.reason + " " + doing;
            case TokenChildLost::Kind::kFailed: break;
        }
        return lost.reason;
    }

    // A signature of the token, as its signer process answered; after any failure the
    // process is ended, so that every signature still on its way fails with it and the
    // key is opened anew (by a new signer) before it signs again.
    Bytes Signed(How how, int pssSaltLen, ByteView message) const
    {
        FrameWriter sign;
        sign.Byte(kSign).Byte(how).Int(pssSaltLen).Blob(message);
        Bytes answer;
        try {
            answer = child_.Call(sign.Framed());
        } catch (const TokenChildLost &lost) {
            throw TokenSignFailed {{Lost(lost, "while signing with " + uri_)}};
        }
        FrameReader reader(answer);
        uint8_t what = reader.Byte();
        if (what == kSigned) return reader.Blob();
        std::string failed = "the token's signer answered out of turn while signing with " + uri_;
        if (what == kRefused) {
            reader.Byte();
            failed = "the token could not sign with " + uri_ + ": " + reader.Text();
        }
        child_.Abandon({TokenChildLost::Kind::kFailed, failed});
        throw TokenSignFailed {{failed}};
    }

    Failure Unaccepted() const
    {
        return Failure {"the token's signature with " + uri_ + " is not accepted by the key's own public half"};
    }

    std::string uri_;
    mutable TokenChild child_;
    std::string publicPem_;
};

}  // namespace

void ServeTokenSigner()
{
    // A server gone: the module's writes to it fail with EPIPE instead of ending this.
    std::signal(SIGPIPE, SIG_IGN);
    constexpr int socket = STDIN_FILENO;
    // The station gone while the token holds this process in a call (a server that stopped
    // answering): nothing is left to answer, and no one else ends this.
    std::thread([] {
        pollfd gone {socket, POLLRDHUP, 0};
        while (::poll(&gone, 1, -1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }).detach();
    std::unique_ptr<OpenedKey> key;
    Bytes request;
    while (ReadFrame(socket, request)) {
        FrameWriter answer;
        try {
            Answer(request, key, answer);
        } catch (const Failure &e) {
            FrameWriter refused;
            Refuse(refused, kFailed, e.message);
            if (!WriteFrame(socket, refused.Framed())) break;
            continue;
        }
        if (!WriteFrame(socket, answer.Framed())) break;
    }
    // Without the exit handlers: the station ends the module's connection by ending this.
    ::_exit(0);
}

namespace {
std::atomic<uint64_t> openRetries {0};
}  // namespace

uint64_t TokenOpenRetries()
{
    return openRetries.load();
}

// What the module shows, for the error of a key whose token was not found; asked through
// a signer process of its own, as every call into a module is. Empty when it cannot say.
std::string TokensShown(const TokenOptions &options)
{
    try {
        TokenChild child(options.signerProgram.empty() ? "/proc/self/exe" : options.signerProgram,
                         std::chrono::seconds(options.timeoutSeconds));
        FrameWriter ask;
        ask.Byte(kList).Text(options.module);
        Bytes answer = child.Call(ask.Framed());
        FrameReader reader(answer);
        if (reader.Byte() != kListed) return "";
        int32_t count = reader.Int();
        std::string shown = "; " + ModuleShown(options.module) + " shows ";
        if (count == 0) return shown + "no token";
        for (int32_t i = 0; i < count; ++i) shown += (i == 0 ? "the token(s) \"" : ", \"") + reader.Text() + "\"";
        return shown;
    } catch (...) {
        // The error the run ends with stands without it.
        return "";
    }
}

std::unique_ptr<zuvfactory::Signer> OpenTokenSigner(const TokenOptions &options, KeyUse use)
{
    if (options.timeoutSeconds < kMinTokenTimeout || options.timeoutSeconds > kMaxTokenTimeout) {
        throw UsageError {"--token-timeout takes " + std::to_string(kMinTokenTimeout) + " to " +
                          std::to_string(kMaxTokenTimeout) + " seconds"};
    }
    Uri uri = Uri::Parse(options.uri);
    if (uri.Find("pin-value") != nullptr) {
        throw UsageError {
            "the URI holds its PIN (pin-value), which every user sees in the process list; give "
            "the PIN with --pin-file FILE, FACDATA_PKCS11_PIN or pin-source=file:PATH"};
    }
    if (uri.Find("object") == nullptr && uri.Find("id") == nullptr) {
        throw UsageError {"the URI " + options.uri + " names no key: give object=LABEL or id=HEX"};
    }
    std::optional<std::string> pin = options.pin;
    if (const Uri::Attribute *source = uri.Find("pin-source"); source != nullptr && !pin) {
        pin = PinOfSource(source->value);
    }
    if (use == KeyUse::kSign && !pin) {
        throw Failure {
            "the token's PIN is needed to sign: give --pin-file FILE, FACDATA_PKCS11_PIN or "
            "pin-source=file:PATH in the URI (facdata never prompts)"};
    }
    if (!options.module.empty() && ::access(options.module.c_str(), R_OK) != 0) {
        throw Failure {"the PKCS#11 module " + options.module + " cannot be read: " + SystemReason()};
    }
    // The PIN goes to the engine, not into the URI.
    const std::string engineUri = uri.TextWithout("pin-source");

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + kTokenOpenWindow;
    std::minstd_rand jitter(std::random_device {}());
    std::chrono::milliseconds backoff = kTokenOpenFirstBackoff;
    for (int attempt = 1;; ++attempt) {
        try {
            // A signer process of its own for each try: one that failed keeps what it saw
            // of the module's slots (an empty list) from one open to the next.
            return std::make_unique<TokenSigner>(options, use, engineUri, pin);
        } catch (const NotOpenedFailure &e) {
            if (!e.transient) {
                if (e.failure.message.rfind("no token and", 0) != 0) throw e.failure;
                throw Failure {e.failure.message + TokensShown(options)};
            }
            // Jittered within the upper half: stations that failed together do not come back together.
            auto wait = std::chrono::milliseconds(
                std::uniform_int_distribution<long>(backoff.count() / 2, backoff.count())(jitter));
            if (attempt >= kTokenOpenTries || Clock::now() + wait > deadline) {
                throw Failure {e.failure.message + " (tried " + std::to_string(attempt) + " times)" +
                               TokensShown(options)};
            }
            // One short line a try: the whole reason ends the run if no try opens the key.
            std::cerr << "facdata: warning: " << uri.TextWithout("pin-source") << ": " << Brief(e.failure.message)
                      << "; trying again in " << wait.count() << " ms (try " << attempt + 1 << " of " << kTokenOpenTries
                      << ")\n";
            ++openRetries;
            std::this_thread::sleep_for(wait);
            backoff = std::min(backoff * 2, kTokenOpenMaxBackoff);
        }
    }
}

}  // namespace facdata
