// A simulated device whose security service holds the test key and hun, with helpers to
// store signed records where the catalogue keeps each item.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fixture.h"
#include "test_records.h"
#include "signed/cached_readers.h"
#include "signed/nal_reader.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {

// Empties every process-wide cache of verified values, so that the next read goes to OEM info.
inline void EmptySignedCaches()
{
    zuv::g_udidCache.Clear();
    zuv::g_bsnCache.Clear();
    zuv::g_snCache.Clear();
    zuv::g_macWlanCache.Clear();
    zuv::g_macBtCache.Clear();
    zuv::g_nalCache.Clear();
}

inline constexpr const char *kPkcs1 = "RSA2048_SHA256_PKCS1V15";
inline constexpr const char *kPss = "RSA2048_SHA256_PSS";

class SignedItemTest : public DeviceTest {
protected:
    SignedItemTest() { ProvisionSecurity(device_, TestKey::Shared(), TestHun()); }

    // The item's row; both catalogues keep an item in the same place.
    static const FacSignDataItem &Row(std::string_view tag)
    {
        FacSignDataTblInfo info {};
        if (GetFacSignDataTblInfo(&info) != 0) throw std::runtime_error("no catalogue");
        for (uint32_t i = 0; i < info.tblLen; ++i) {
            if (tag == info.tblPtr[i].funcTag) return info.tblPtr[i];
        }
        throw std::runtime_error("no row for " + std::string(tag));
    }

    // A record of `value` signed for `tag`, in the layout its row uses.
    static RecordSpec Spec(std::string_view tag, std::string_view value, Padding padding = Padding::kPkcs1)
    {
        RecordSpec spec {std::string(tag), ToBytes(value)};
        spec.padding = padding;
        spec.layout = Row(tag).tarValueLen == 0 ? Layout::kVariable : Layout::kConstant;
        return spec;
    }

    // Stores bytes as the item of `tag`.
    void Store(std::string_view tag, const Bytes &bytes) const
    {
        const FacSignDataItem &row = Row(tag);
        if (row.subId < 0) {
            device_.WriteItem(row.mainId, bytes);
        } else {
            device_.WriteSubItem(row.mainId, row.subId, bytes);
        }
    }

    // Signs a record and stores it as the item of `storedAs` (by default its own tag).
    SignedRecord Install(const RecordSpec &spec, std::string_view storedAs = {}) const
    {
        SignedRecord record = BuildRecord(TestKey::Shared(), TestHun(), spec);
        Store(storedAs.empty() ? std::string_view(spec.funcTag) : storedAs, record.bytes);
        return record;
    }

    static FacSignDataReqInfo Request(std::string_view tag, std::string_view signType)
    {
        FacSignDataReqInfo req {};
        std::memcpy(req.funcTag, tag.data(), std::min(tag.size(), sizeof(req.funcTag)));
        std::memcpy(req.signType, signType.data(), std::min(signType.size(), sizeof(req.signType)));
        req.funcTagLen = static_cast<uint32_t>(tag.size());
        req.signTypeLen = static_cast<uint32_t>(signType.size());
        return req;
    }
};

}  // namespace zuvtest
