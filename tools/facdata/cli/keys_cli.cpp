// keygen and getpub, and the options that several families share.
#include <memory>

#include "facdata/cli/cli.h"
#include "facdata/commands/runs.h"

namespace facdata {

CLI::Option *AddDeviceOption(CLI::App *sub, DeviceTarget &target)
{
    sub->add_option("--connect", target.connect,
                    "reach the device's agent by running this command, without a shell "
                    "(e.g. 'ssh root@dut facdata-agent'); in place of --device");
    return sub->add_option("--device", target.dir, "the simulated device directory (default: $ZUV_DEVICE_DIR)")
        ->envname("ZUV_DEVICE_DIR");
}

void RefuseVersionOption(CLI::App *sub)
{
    // Hidden; it takes the value the old spelling had, so that the hint is the error shown.
    sub->add_option_function<std::vector<std::string>>(
           "--version",
           [](const std::vector<std::string> &) {
               throw CLI::ValidationError("--version", "the security service's version is --service-version N");
           })
        ->expected(0, 1)
        ->trigger_on_parse()
        ->group("");
}

CLI::Option *AddPassphraseOption(CLI::App *sub, std::string &file)
{
    return sub->add_option("--passphrase-file", file,
                           "a file whose first line is the private key's pass phrase (default: $FACDATA_PASSPHRASE)");
}

CLI::Option *AddKeyOptions(CLI::App *sub, KeyOptions &options, const std::string &keyHelp)
{
    auto *key = sub->add_option("--key", options.key,
                                keyHelp +
                                    ": a PEM file or a PKCS#11 URI (pkcs11:token=NAME;object=LABEL); with "
                                    "--signing-helper, the public key file the helper signs for");
    AddPassphraseOption(sub, options.passphraseFile);
    sub->add_option(
        "--pin-file", options.pinFile,
        "a file whose first line is the token's PIN (default: $FACDATA_PKCS11_PIN, else the URI's pin-source)");
    sub->add_option("--pkcs11-module", options.pkcs11Module,
                    "the PKCS#11 module (default: $PKCS11_MODULE_PATH, else the system's configured modules)");
    sub->add_option("--signing-helper", options.signingHelper,
                    "sign by running CMD [ARG...] ALGORITHM PUBKEY_FILE (no shell): the bytes on its standard input, "
                    "the 256-byte signature on its standard output");
    sub->add_option("--signing-helper-arg", options.signingHelperArgs,
                    "an argument for the signing helper, before ALGORITHM; repeat for more")
        ->allow_extra_args(false)
        ->take_all();
    sub->add_option("--signing-helper-timeout", options.signingHelperTimeout,
                    "seconds the signing helper may take for one signature before its process group is killed "
                    "(1 to 3600, default 60)")
        ->check(CLI::Range(kMinHelperTimeout, kMaxHelperTimeout));
    sub->add_option("--token-timeout", options.tokenTimeout,
                    "seconds a token may take for each operation (opening the key, its login, a signature) before "
                    "the call is ended and fails (1 to 3600, default 10)")
        ->check(CLI::Range(kMinTokenTimeout, kMaxTokenTimeout));
    return key;
}

void AddKeyCommands(CLI::App &app, Commands &commands)
{
    auto keygen = std::make_shared<KeygenArgs>();
    auto *keygenApp =
        app.add_subcommand("keygen", "make a new RSA-2048 key pair: DIR/private.pem (0600) and DIR/public.pem");
    keygenApp->add_option("--out", keygen->out, "the directory for the key files; created when missing")->required();
    AddPassphraseOption(keygenApp, keygen->passphraseFile)
        ->description("encrypt private.pem with the pass phrase in this file (or $FACDATA_PASSPHRASE)");
    commands.push_back({keygenApp, [keygen](Output &out) { return RunKeygen(*keygen, out); }});

    auto getpub = std::make_shared<GetpubArgs>();
    auto *getpubApp = app.add_subcommand(
        "getpub", "write the public half of a private key and print its SHA-256 fingerprint (over the DER public key)");
    AddKeyOptions(getpubApp, getpub->key, "the private key")->required();
    getpubApp->add_option("--out", getpub->out, "a new file for the public key (default: standard output)");
    commands.push_back({getpubApp, [getpub](Output &out) { return RunGetpub(*getpub, out); }});
}

}  // namespace facdata
