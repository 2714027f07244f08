// keygen and getpub: the factory key pair and its public half.
#include <iostream>
#include <memory>

#include "cli.h"
#include "crypto.h"

namespace facdata {

CLI::Option *AddDeviceOption(CLI::App *sub, std::string &dir)
{
    return sub->add_option("--device", dir, "the simulated device directory (default: $ZUV_DEVICE_DIR)")
        ->envname("ZUV_DEVICE_DIR");
}

// The parser writes into `file` later, so it must outlive the parse. The option is returned so
// that a command can word its own description, as keygen does.
CLI::Option *AddPassphraseOption(CLI::App *sub, std::string &file)
{
    return sub->add_option("--passphrase-file", file,
                           "a file whose first line is the private key's pass phrase (default: $FACDATA_PASSPHRASE)");
}

void AddKeyCommands(CLI::App &app, Commands &commands)
{
    struct Keygen {
        std::string out;
        std::string passphraseFile;
    };
    auto keygen = std::make_shared<Keygen>();
    auto *keygenApp = app.add_subcommand("keygen", "make a new RSA-2048 key pair: DIR/private.pem (0600) and DIR/public.pem");
    keygenApp->add_option("--out", keygen->out, "the directory for the key files; created when missing")->required();
    AddPassphraseOption(keygenApp, keygen->passphraseFile)->description("encrypt private.pem with the pass phrase in this file (or $FACDATA_PASSPHRASE)");
    commands.push_back({keygenApp, [keygen](Output &out) {
        PrivateKey key = PrivateKey::Generate();
        SaveKeyPair(key, keygen->out, Passphrase(keygen->passphraseFile));
        std::string fingerprint = PublicKeyFingerprint(key.PublicPem());
        out.Doc()["private"] = keygen->out + "/private.pem";
        out.Doc()["public"] = keygen->out + "/public.pem";
        out.Doc()["fingerprint"] = fingerprint;
        out.Line("wrote " + keygen->out + "/private.pem and " + keygen->out + "/public.pem");
        out.Line("fingerprint " + fingerprint);
        return out.Finish(0);
    }});

    struct Getpub {
        std::string key;
        std::string out;
        std::string passphraseFile;
    };
    auto getpub = std::make_shared<Getpub>();
    auto *getpubApp = app.add_subcommand(
        "getpub", "write the public half of a private key and print its SHA-256 fingerprint (over the DER public key)");
    getpubApp->add_option("--key", getpub->key, "the private key (PEM)")->required();
    getpubApp->add_option("--out", getpub->out, "a new file for the public key (default: standard output)");
    AddPassphraseOption(getpubApp, getpub->passphraseFile);
    commands.push_back({getpubApp, [getpub](Output &out) {
        std::string pem = LoadPrivateKey(getpub->key, Passphrase(getpub->passphraseFile)).PublicPem();
        std::string fingerprint = PublicKeyFingerprint(pem);
        out.Doc()["fingerprint"] = fingerprint;
        if (getpub->out.empty()) {
            out.Doc()["publicKey"] = pem;
            if (!out.Json()) {
                std::cout << pem;
                // Standard output stays a PEM file.
                std::cerr << "fingerprint " << fingerprint << "\n";
            }
        } else {
            WriteNewFile(getpub->out, pem, 0644);
            out.Doc()["out"] = getpub->out;
            out.Line("wrote " + getpub->out);
            out.Line("fingerprint " + fingerprint);
        }
        return out.Finish(0);
    }});
}

}  // namespace facdata
