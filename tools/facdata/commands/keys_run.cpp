// keygen and getpub: the factory key pair.
#include <iostream>

#include "facdata/signers/key_io.h"
#include "facdata/commands/runs.h"
#include "facdata/signers/signers.h"

namespace facdata {

// Makes a new key pair and saves it, or gives out the public half of an existing key. Either way
// the fingerprint is computed from the public PEM, so both commands report the same value for the
// same key. Results go to the JSON document as well as to the text output.
int RunKeygen(const KeygenArgs &args, Output &out)
{
    PemSigner key = PemSigner::Generate();
    SaveKeyPair(key, args.out, Passphrase(args.passphraseFile));
    std::string fingerprint = PublicKeyFingerprint(key.PublicPem());
    out.Doc()["private"] = args.out + "/private.pem";
    out.Doc()["public"] = args.out + "/public.pem";
    out.Doc()["fingerprint"] = fingerprint;
    out.Line("wrote " + args.out + "/private.pem and " + args.out + "/public.pem");
    out.Line("fingerprint " + fingerprint);
    return out.Finish(0);
}

int RunGetpub(const GetpubArgs &args, Output &out)
{
    std::string pem = OpenSigner(args.key, KeyUse::kPublicOnly)->PublicPem();
    std::string fingerprint = PublicKeyFingerprint(pem);
    out.Doc()["fingerprint"] = fingerprint;
    if (args.out.empty()) {
        out.Doc()["publicKey"] = pem;
        // In JSON mode the PEM stays in the document and is not printed on its own as well.
        if (!out.Json()) {
            std::cout << pem;
            // Standard output stays a PEM file.
            std::cerr << "fingerprint " << fingerprint << "\n";
        }
    } else {
        WriteNewFile(args.out, pem, 0644);
        out.Doc()["out"] = args.out;
        out.Line("wrote " + args.out);
        out.Line("fingerprint " + fingerprint);
    }
    return out.Finish(0);
}

}  // namespace facdata
