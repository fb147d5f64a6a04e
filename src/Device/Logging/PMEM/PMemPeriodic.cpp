// Periodic samples: one packed block of values per record, laid out by the latest descriptor
// record and named, typed and scaled by the schema group "training.periodic".
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemInternal.h"

#include "Common/UnitConv.h"
#include "Common/debug.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

using boost::property_tree::ptree;

namespace Logging
{

using namespace PMEM;

// A value type of the periodic schema and its width in bytes. Not file-local: the parser's
// schema entries hold pointers to it.
struct PeriodicValueType {
    const char* name;
    unsigned width;
};

namespace
{

constexpr PeriodicValueType kValueTypes[] = {
    {"uint8", 1}, {"uint16", 2}, {"uint32", 4}, {"int8", 1},
    {"int16", 2}, {"int32", 4},  {"float", 4},  {"double", 8},
};

const PeriodicValueType* valueType(const std::string& name)
{
    for (const PeriodicValueType& t : kValueTypes)
        if (name == t.name)
            return &t;
    return nullptr;
}

double readValue(const PeriodicValueType& type, const unsigned char* body, unsigned offset)
{
    using P = PMemExerciseParser;
    const std::string name = type.name;
    if (name == "uint8")
        return P::get<unsigned char>(body, offset, 1);
    if (name == "uint16")
        return P::get<unsigned short>(body, offset, 2);
    if (name == "uint32")
        return P::get<unsigned int>(body, offset, 4);
    if (name == "int8")
        return P::get<signed char>(body, offset, 1);
    if (name == "int16")
        return P::get<short>(body, offset, 2);
    if (name == "int32")
        return P::get<int>(body, offset, 4);
    if (name == "float")
        return P::get<float>(body, offset, 4);
    return P::get<double>(body, offset, 8);
}

// The value truncated toward zero to 32 bits; out-of-range values saturate, NaN gives 0.
int32_t toInt32(double v)
{
    if (std::isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The periodic time stamp is a counter that wraps every 131072 seconds.
constexpr double kTimestampPeriod = 131072.0;

int clampInt(double v)
{
    return static_cast<int>(toInt32(v));
}

} // namespace

// One periodic value entry of the schema, read and parsed once.
struct PMemExerciseParser::PeriodicSpec {
    std::string name;
    std::string typeName;
    const PeriodicValueType* type = nullptr;
    bool hasValue = false;
    Unit::UnitType unit = Unit::UNKNOWN;
    int precision = -1;
    double offset = 0;
    double scale = 1;
    boost::optional<double> ignoreIf;
    boost::optional<double> limitMin;
    boost::optional<double> limitMax;
    boost::optional<std::string> saveMax;
    // The name as a prototype child and "savemax" cut into path segments; nothing where the
    // path needs the tree's own walk (a '.' in the name, an empty segment).
    std::optional<ptree::value_type> proto;
    std::optional<std::vector<std::string>> saveMaxPath;
};

std::span<const char* const> periodicValueTypeNames()
{
    static const char* const s_names[] = {"uint8", "uint16", "uint32", "int8",
                                          "int16", "int32",  "float",  "double"};
    return s_names;
}

void PMemExerciseParser::processPeriodic(const unsigned char* body, unsigned size)
{
    if (mDescriptors.empty())
        return;
    if (size == 0) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: size == 0", mName.c_str(), "processPeriodic");
        return;
    }
    // The sample is built in its place at the end of "Samples" (a copied or swapped sample costs
    // allocations that fragment the heap of a long log) and taken back when a value throws, so
    // a dropped record leaves nothing. The first sample is built aside: "Samples" must follow
    // what the first record puts into the log (a "savemax").
    ptree* samples = childOf(*mpLog, TreeKey::Samples);
    if (!samples) {
        ptree sample;
        fillPeriodicSample(sample, body, size);
        appendSample(std::move(sample));
        return;
    }
    ptree& sample = appendChild(*samples, TreeKey::Sample);
    try {
        fillPeriodicSample(sample, body, size);
    } catch (...) {
        samples->pop_back();
        throw;
    }
    // The sample's "Time" as read back last.
    noteSample(*samples, mLastPeriodicTime);
    trackSample(*samples);
}

namespace
{
// The children a periodic record puts into its (empty) sample. A key it has not put yet is
// appended without a lookup; after a dotted name (the tree's own walk) every key is looked up.
class SampleKeys
{
  public:
    explicit SampleKeys(ptree& sample) : mSample(sample) {}

    // As putText(sample, proto, text).
    void put(const ptree::value_type& proto, std::string text)
    {
        ptree& child =
            seen(proto.first) ? Logging::childOrAppend(mSample, proto) : appendChild(mSample, proto);
        child.data() = std::move(text);
        note(proto.first);
        if (proto.first == TreeKey::Time.first)
            mTime = &child;
    }
    // As childOrAppend(sample, proto).
    ptree& childOrAppend(const ptree::value_type& proto)
    {
        ptree& child = Logging::childOrAppend(mSample, proto);
        note(proto.first);
        return child;
    }
    // A put through the tree's own walk.
    void putPath(const std::string& path, const std::string& text)
    {
        mSample.put(path, text);
        mWalked = true;
    }
    // As childDouble(sample, "Time", 0.0).
    double time() const
    {
        if (mWalked)
            return childDouble(mSample, TreeKey::Time, 0.0);
        return mTime ? treeDouble(mTime->data()).value_or(0.0) : 0.0;
    }

  private:
    bool seen(const std::string& key) const
    {
        if (mWalked || mCount == mKeys.size())
            return true;
        for (std::size_t i = 0; i < mCount; ++i)
            if (*mKeys[i] == key)
                return true;
        return false;
    }
    void note(const std::string& key)
    {
        if (mCount < mKeys.size() && !seen(key))
            mKeys[mCount++] = &key;
    }

    ptree& mSample;
    std::array<const std::string*, 24> mKeys{};
    std::size_t mCount = 0;
    bool mWalked = false;
    const ptree* mTime = nullptr;
};
} // namespace

void PMemExerciseParser::fillPeriodicSample(ptree& sample, const unsigned char* body, unsigned size)
{
    const char* fn = "processPeriodic";
    SampleKeys keys(sample);
    for (const ParamDescriptor& d : mDescriptors) {
        auto cached = mPeriodicSpecs->find(d.id);
        if (cached == mPeriodicSpecs->end()) {
            // Reading the entry may throw (a missing group, "type" or "name", a limit that is no
            // number): nothing is cached then and the record is dropped by the walker.
            std::shared_ptr<PeriodicSpec> fieldSchema;
            if (const ptree* entry = getPeriodicSampleDescriptor(static_cast<unsigned>(d.id))) {
                fieldSchema = std::make_shared<PeriodicSpec>();
                fieldSchema->typeName = entry->get<std::string>("type");
                fieldSchema->name = entry->get<std::string>("name");
                fieldSchema->type = valueType(fieldSchema->typeName);
                const auto segments = pathSegments(fieldSchema->name);
                if (segments && segments->size() == 1)
                    fieldSchema->proto.emplace(fieldSchema->name, ptree());
                if (const auto valueNode = entry->get_child_optional("value")) {
                    fieldSchema->hasValue = true;
                    fieldSchema->unit = Unit::TypeFromString(valueNode->get<std::string>("unit", "none"));
                    fieldSchema->precision = valueNode->get<int>("precision", -1);
                    fieldSchema->offset = valueNode->get<double>("offset", 0.0);
                    fieldSchema->scale = valueNode->get<double>("scale", 1.0);
                    fieldSchema->ignoreIf = valueNode->get_optional<double>("ignoreif");
                    fieldSchema->limitMin = valueNode->get_optional<double>("limit.min");
                    fieldSchema->limitMax = valueNode->get_optional<double>("limit.max");
                    fieldSchema->saveMax = valueNode->get_optional<std::string>("savemax");
                    if (fieldSchema->saveMax)
                        fieldSchema->saveMaxPath = pathSegments(*fieldSchema->saveMax);
                }
            }
            cached = mPeriodicSpecs->emplace(d.id, fieldSchema).first;
        }
        const PeriodicSpec* fieldSchema = cached->second.get();
        if (!fieldSchema) {
            DBG_ERROR("[%s] PMemExerciseParser::%s: no descriptor found for data id %d", mName.c_str(), fn,
                      static_cast<int>(d.id));
            continue;
        }
        const std::string& typeName = fieldSchema->typeName;
        const std::string& name = fieldSchema->name;
        const PeriodicValueType* type = fieldSchema->type;
        if (!type)
            continue;
        if (type->width != d.size) {
            DBG_DEBUG("PMem: Data type %s has invalid type/size (%s (%d), size should be %d)", name.c_str(),
                      typeName.c_str(), static_cast<int>(type->width), static_cast<int>(d.size));
            continue;
        }
        if (static_cast<unsigned>(d.offset) + d.size > size) {
            DBG_DEBUG("[%s] PMemExerciseParser::%s: value %s at offset %d lies beyond the sample (%u bytes)",
                      mName.c_str(), fn, name.c_str(), static_cast<int>(d.offset), size);
            continue;
        }
        const double raw = readValue(*type, body, d.offset);
        if (!fieldSchema->hasValue) {
            DBG_ERROR("[%s] PMemExerciseParser::%s: did not get value for %s", mName.c_str(), fn,
                      name.c_str());
            continue;
        }
        const Unit::UnitType unit = fieldSchema->unit;
        const int precision = fieldSchema->precision;
        const double offset = fieldSchema->offset;
        const double scale = fieldSchema->scale;
        if (fieldSchema->ignoreIf && *fieldSchema->ignoreIf == raw)
            continue;
        double value = (raw + offset) * scale;
        if (const auto& min = fieldSchema->limitMin; min && *min > value) {
            DBG_ERROR("[%s] PMemExerciseParser::%s: value %s is outside unit type min limit (actual: %f, "
                      "limit: %f)",
                      mName.c_str(), fn, name.c_str(), value, *min);
            continue;
        }
        if (const auto& max = fieldSchema->limitMax; max && *max < value) {
            DBG_ERROR("[%s] PMemExerciseParser::%s: value %s is outside unit type max limit (actual: %f, "
                      "limit: %f)",
                      mName.c_str(), fn, name.c_str(), value, *max);
            continue;
        }
        if (unit != Unit::UNKNOWN)
            value = Unit::Convert(Unit::InternalTypeForUnit(unit), unit, value);
        // The running maximum follows every value, with or without a unit.
        if (const auto& savemax = fieldSchema->saveMax)
            saveMax(*savemax, fieldSchema->saveMaxPath, value);

        bool ruleOutput = false;
        int slot = -1;
        if (name.find("RuleOutput") != std::string::npos && name.size() == 11) {
            const char digit = name[10];
            if (digit >= '1' && digit <= '5') {
                ruleOutput = true;
                slot = digit - '1';
            } else {
                if (digit >= '0' && digit <= '9')
                    DBG_ERROR("[%s] PMemExerciseParser::%s: invalid rule slot: %s", mName.c_str(), fn,
                              name.c_str());
                DBG_ERROR("[%s] PMemExerciseParser::%s: possibly invalid rule name: %s", mName.c_str(), fn,
                          name.c_str());
            }
        }
        if (ruleOutput) {
            const AppData* app = mRuleSlots[static_cast<std::size_t>(slot)];
            if (!app || app->appNumber == 0)
                continue;
            std::string text;
            switch (app->format) {
            case 1:
            case 254:
            case 255:
                text = treeText(int64_t{toInt32(value)});
                break;
            case 10:
                text = fixedText(value / 10.0, 1);
                break;
            case 100:
                text = fixedText(value / 100.0, 2);
                break;
            default:
                DBG_ERROR("[%s] PMemExerciseParser::%s: ruleid %d unknown scaler: %d", mName.c_str(), fn,
                          static_cast<int>(app->ruleId), static_cast<int>(app->format));
                text = treeText(int64_t{toInt32(value)});
                break;
            }
            // As add_child("AppsData.AppData"): the first "AppsData" (made when missing) gets
            // one more "AppData".
            ptree& appData = appendChild(keys.childOrAppend(TreeKey::AppsData), TreeKey::AppData);
            appendChild(appData, TreeKey::AppNumber).data() = treeText(uint64_t{app->appNumber});
            appendChild(appData, TreeKey::Value).data() = std::move(text);
            continue;
        }
        std::string text = precision > 0 ? fixedText(value, precision) : treeText(value);
        if (fieldSchema->proto)
            keys.put(*fieldSchema->proto, std::move(text));
        else
            keys.putPath(name, text);
    }
    keys.put(TreeKey::SampleType, "periodic");

    const double t = keys.time();
    if (mLastPeriodicTime > t) {
        double n = std::trunc(mLastPeriodicTime / kTimestampPeriod);
        if (mLastPeriodicTime - n * kTimestampPeriod > t) {
            n += 1;
            DBG_DEBUG(
                "[%s] PMemExerciseParser::%s: New periodic timestamp overflow (%d.) detected at %f -> %f",
                mName.c_str(), fn, clampInt(n), mLastPeriodicTime, t);
        }
        const double fixed = t + n * kTimestampPeriod;
        keys.put(TreeKey::Time, treeText(fixed));
        DBG_TRACE("[%s] PMemExerciseParser::%s: Fixed periodic timestamp overflow from %f to %f, %d "
                  "overflows so far",
                  mName.c_str(), fn, t, fixed, clampInt(n));
        mTimestampOverflow = true;
    }
    mLastPeriodicTime = keys.time();
}

void PMemExerciseParser::saveMax(const std::string& path,
                                 const std::optional<std::vector<std::string>>& segments, double value)
{
    // A maximum kept among the samples changes them behind the notes.
    if (segments ? segments->front() == TreeKey::Samples.first : path.starts_with(TreeKey::Samples.first)) {
        mSampleNotes.valid = false;
        endTrack();
    }
    if (!segments) {
        const double current = mpLog->get<double>(path, value);
        mpLog->put(path, current > value ? current : value);
        return;
    }
    // As get<double>(path, value) then put(path, max): the walk makes what is missing.
    ptree* node = mpLog;
    for (const std::string& segment : *segments) {
        ptree* child = childOf(*node, segment);
        node = child ? child : &node->push_back(std::make_pair(segment, ptree()))->second;
    }
    // The text last put here is the tree's text of its number, which (finite) reads back as that
    // number and writes again as that text: while it stands, a value no larger changes nothing.
    SavedMax* saved = nullptr;
    for (SavedMax& m : mSavedMax)
        if (m.path == &path)
            saved = &m;
    if (saved && std::isfinite(saved->value) && node->data() == saved->text) {
        if (saved->value >= value)
            return;
    } else {
        const double current = treeDouble(node->data()).value_or(value);
        if (current > value) {
            node->data() = treeText(current);
            return;
        }
    }
    if (!saved)
        saved = &mSavedMax.emplace_back(SavedMax{&path, {}, 0});
    node->data() = treeText(value);
    saved->text = node->data();
    saved->value = value;
}

bool SampleTimeOrder::operator()(const std::pair<const std::string, ptree>& a,
                                 const std::pair<const std::string, ptree>& b) const
{
    return childDouble(a.second, TreeKey::Time, 0.0) < childDouble(b.second, TreeKey::Time, 0.0);
}

bool PeriodicSampleTimeCloseEnough(const std::pair<const std::string, ptree>& sample, double time)
{
    const ptree* type = childOf(sample.second, TreeKey::SampleType);
    if (!type || (type->data() != "periodic" && type->data() != "minmax"))
        return false;
    return std::fabs(childDouble(sample.second, TreeKey::Time, 0.0) - time) <= 0.2;
}

} // namespace Logging
