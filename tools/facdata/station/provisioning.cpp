/*
 * Takes one device from a list of given values to a committed batch of signed records.
 * ProvisionDevice fixes the order: check the items, prove the key, look at what the device holds,
 * sign each record, tell beforeWrite, send one write, then hold the answer against what was given.
 * The rows, write items and signatures live in separate vectors that share the index of
 * request.items, so none of them may be reordered or filtered alone. A problem found before the
 * write ends the run with nothing sent.
 */
#include "facdata/station/provisioning.h"

#include "factory/hex_text.h"
#include "factory/record_format.h"
#include "factory/signed_records.h"
#include "facdata/wire/key_check.h"
#include "facdata/common/parallel.h"
#include "facdata/station/agent_client.h"
#include "facdata/wire/read_results.h"

namespace facdata {
namespace {

constexpr size_t kRandomLen = 16;

}  // namespace

Bytes SignChallenge(const zuvfactory::Signer &key, Padding scheme, const Bytes &challenge, const Bytes &nonce)
{
    // An empty string means the challenge fits the nonce. This has to come before key.Sign,
    // because the bytes to sign come from the agent.
    std::string problem = ChallengeProblem(challenge, nonce);
    if (!problem.empty()) {
        throw Failure {"the agent's challenge is not the key check's (" + problem +
                       "): nothing was signed and nothing was written"};
    }
    return key.Sign(challenge, scheme);
}

void ProveKey(AgentLink &device, const zuvfactory::Signer &key, Padding scheme)
{
    // The same nonce goes to the agent and to SignChallenge, which checks the returned challenge
    // against it.
    Bytes nonce = RandomBytes(kNonceLen);
    Bytes challenge = client::Challenge(device, nonce);
    Bytes signature = SignChallenge(key, scheme, challenge, nonce);
    if (!client::KeyCheck(device, scheme, signature)) {
        throw Failure {
            "the key is not this device's: the device's security service refused its signature of the "
            "key check (the key's public key has the fingerprint " +
            PublicKeyFingerprint(key.PublicPem()) + "); nothing was written"};
    }
}

zuvfactory::SignedRecord StoredRecord(const zuvfactory::Signer &key, Padding scheme, const FacSignDataItem &row,
                                      const Bytes &value, const Bytes &hun, const Bytes &random)
{
    // The record's signature field is the signature as hex text.
    if (row.keySignLen != zuvfactory::kSignatureHexLen) {
        throw Failure {"the signature field must be " + std::to_string(zuvfactory::kSignatureHexLen) +
                       " hex characters"};
    }
    zuvfactory::RecordSpec spec {row.funcTag, value};
    // A random value passed for a row whose hasRandom is not 1 is dropped here, so the record
    // never carries one that the row does not have.
    spec.random = row.hasRandom == 1 ? random : Bytes {};
    spec.padding = scheme;
    // Any tarValueLen other than 0 selects the constant layout: a row with 32 gets kConstant, a
    // row with 0 gets kVariable.
    spec.layout = row.tarValueLen != 0 ? zuvfactory::Layout::kConstant : zuvfactory::Layout::kVariable;
    return zuvfactory::BuildRecord(key, hun, spec);
}

ProvisionResult ProvisionDevice(AgentLink &device, const zuvfactory::Signer &key, const ProvisionRequest &request)
{
    const Rows &rows = device.Catalogue();
    CheckItems(rows, request.items);
    std::vector<const FacSignDataItem *> written;
    // These pointers lead into the device's catalogue and are handed on in the write items and in
    // each SignedItem.
    for (const GivenItem &item : request.items) written.push_back(&RowOf(rows, item.tag));

    Padding deviceScheme = device.Identity().scheme;
    // Only a request for PSS on a device without it is refused. With no scheme in the request the
    // device's own is used, and a PKCS#1 v1.5 request goes through on a PSS device.
    Padding used = request.scheme.value_or(deviceScheme);
    if (used == Padding::kPss && deviceScheme != Padding::kPss) {
        throw Failure {"this device checks PKCS#1 v1.5 signatures only (its security service's version is not 2)"};
    }
    // The check is signed in the device's own scheme even when the records will use another. It
    // stands before the signing loop, so a wrong key stops the run with no record signed.
    ProveKey(device, key, deviceScheme);

    // Refused early, with nothing signed: the agent checks again under its lock.
    std::vector<ReadResult> now = client::Read(device, written);
    // The first entry is the heading, so held.size() > 1 means at least one verified record was
    // found; two of them make the size 3. With replace the list is built but not thrown.
    std::vector<std::string> held {std::string(kHoldsVerified)};
    for (size_t i = 0; i < written.size(); ++i) {
        std::string holding = VerifiedHolding(*written[i], now[i]);
        if (!holding.empty()) held.push_back(holding);
    }
    if (held.size() > 1 && !request.replace) throw Listed<Failure>(std::move(held));

    // Both vectors get their full size before signing starts. Each call of sign then touches only
    // slot i, which is why the threads need no lock; growing either vector meanwhile would break
    // that.
    std::vector<client::WriteItem> items(written.size());
    std::vector<SignedItem> signatures(written.size());
    const Bytes &hun = device.Identity().hun;
    auto sign = [&](size_t i) {
        const FacSignDataItem &row = *written[i];
        SignedItem &made = signatures[i];
        made.row = &row;
        made.value = StoredValue(row, request.items[i].value);
        // Drawn once and used for both the record and the signed string, which must agree on it.
        if (row.hasRandom == 1) made.random = zuvfactory::RecordRandom(row.funcTag, kRandomLen);
        zuvfactory::SignedRecord record = StoredRecord(key, used, row, made.value, hun, made.random);
        made.message = zuvfactory::SignedString(row.funcTag, made.value, hun, made.random);
        // The signature lies in the record as hex text and is turned back into raw bytes here. It
        // must be read before record.bytes is moved into the write item below.
        made.signature = *zuvfactory::DecodeHex(
            zuvfactory::ByteView(record.bytes).subspan(record.signature.offset, record.signature.size));
        // The write item carries the value as given, while the record was built from its
        // StoredValue form.
        items[i] = {&row, request.items[i].value, std::move(record.bytes)};
    };
    if (request.signers) {
        request.signers->Run(written.size(), sign);
    } else {
        InParallel(written.size(), sign);
    }
    std::string batch = request.batch.empty() ? client::NewBatchId() : request.batch;
    if (request.beforeWrite) request.beforeWrite(batch, used, signatures);
    client::WriteAnswer answer;
    try {
        answer = client::Write(device, batch, request.replace, items);
    } catch (const client::BadAnswer &) {
        // The narrower types are caught ahead of Failure, which counts as a refusal and reaches
        // onRefused. That must not be told of a write whose fate is open.
        throw;  // not a refusal: the batch may have been written
    } catch (const NoAnswer &e) {
        throw WriteUnanswered {batch, e.message};
    } catch (const Failure &e) {
        if (request.onRefused) request.onRefused(e.message);
        // This station's own look found no verified record there.
        if (e.message.rfind(kHoldsVerified, 0) == 0) throw Failure {"another run wrote meanwhile, and " + e.message};
        throw;
    }
    ProvisionResult result {std::move(answer.items)};
    bool committed = answer.outcome == BatchResult::kCommitted;
    for (size_t i = 0; i < result.items.size(); ++i) {
        const ReadResult &item = result.items[i];
        const std::string &given = request.items[i].value;
        // Compared with the given value, not with the StoredValue form that was signed.
        if (committed && item.value != Bytes(given.begin(), given.end())) {
            throw Failure {"the agent answered committed with another value of " + std::string(item.row->funcTag) +
                           " than given; ask the device for batch " + batch};
        }
        // A commit with an item that did not verify, or a rollback that names none, is no
        // answer to believe.
        if (committed && item.status != ReadStatus::kVerified) {
            throw Failure {"the agent answered committed with " + std::string(item.row->funcTag) + " " +
                           StatusName(item.status) + "; ask the device for batch " + batch};
        }
        if (!committed && item.status != ReadStatus::kRolledBack) {
            throw Failure {"the agent answered a rollback with " + std::string(item.row->funcTag) + " " +
                           StatusName(item.status) + "; ask the device for batch " + batch};
        }
    }
    if (committed) return result;
    // An outcome that is neither committed nor rolled back gets this far only when no item
    // contradicts a rollback, since the loop above treats everything but a commit as one.
    if (answer.outcome != BatchResult::kRolledBack) {
        throw Failure {"the agent's answer to write has no outcome; ask the device for batch " + batch};
    }
    throw ProvisionFailure {answer.message, std::move(result)};
}

}  // namespace facdata
