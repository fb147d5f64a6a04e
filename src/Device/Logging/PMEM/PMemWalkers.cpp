// Walkers that feed whole exercise logs to the parser: a memory image's exercise area, or one
// log given as length-prefixed records.
#include "Device/Logging/PMEM/PMemExerciseParser.h"
#include "Device/Logging/PMEM/PMemLogger.h"

#include "Common/Exceptions.h"
#include "Common/FileUtil.h"
#include "Common/debug.h"

#include <functional>
#include <vector>

using boost::property_tree::ptree;

namespace Logging
{

using namespace PMEM;

namespace
{

// One bad record (a schema entry the tree library cannot read, a unit without conversion)
// costs that record only.
void processRecord(PMemExerciseParser& parser, const std::vector<uint8_t>& buffer, unsigned length,
                   const std::string& name, const char* fn)
{
    // An exception from one record is logged and swallowed, so the walk continues with the next
    // record on the same parser.
    try {
        parser.processDataBuffer(buffer.data(), length);
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: record of %u bytes dropped (%s)", name.c_str(), fn, length,
                  e.what());
    }
}

void finalizeLog(PMemExerciseParser& parser, const std::string& name, const char* fn)
{
    // A failure in finalize is logged and not rethrown, so the caller still adds its parsing
    // resume and returns its own result.
    try {
        parser.finalize();
    } catch (const std::exception& e) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: finalisation stopped (%s)", name.c_str(), fn, e.what());
    }
}

} // namespace

bool PMemExerciseParser::walkRecords(ptree& log, std::size_t size, const ReadFn& read, const ptree& schema,
                                     const std::string& name, bool deviceLogLayout)
{
    // Both parseSlice overloads funnel here, so messages carry the public entry name.
    const char* fn = "parseSlice";
    // A zero size, including parseSlice given null data, fails before any parser is built, and no
    // parsingResume node is added.
    if (size == 0) {
        DBG_ERROR("[%s] PMemExerciseParser::%s: Sanity check failed", name.c_str(), fn);
        return false;
    }
    bool result = true;
    std::size_t parsed = 0;
    {
        // The inner scope ends the parser's life, after finalize, before parsingResume is added to
        // log.
        PMemExerciseParser parser(BorrowedSchema{schema}, &log, deviceLogLayout, name, nullptr);
        std::vector<uint8_t> buffer;
        while (parsed < size) {
            // Each record is a 2-byte little-endian length followed by that many bytes; fewer than
            // 2 bytes left means a truncated input, and the walk returns false.
            if (size - parsed < 2) {
                result = false;
                break;
            }
            uint8_t prefix[2];
            if (!read(prefix, 2)) {
                result = false;
                break;
            }
            parsed += 2;
            // Prefix bytes 0x2A 0x01 give 0x2A | 0x0100 = 298.
            const unsigned length = prefix[0] | (prefix[1] << 8);
            // A zero length ends the walk as an end marker, with result still true even if bytes
            // remain after it.
            if (length == 0)
                break;
            // A length reaching past size fails without reading the body, so parsed then counts
            // only the prefix.
            if (size - parsed < length) {
                result = false;
                break;
            }
            // The buffer only grows and is reused across records, which is why processRecord is
            // handed length rather than buffer.size().
            if (buffer.size() < length)
                buffer.resize(length);
            if (!read(buffer.data(), length)) {
                result = false;
                break;
            }
            parsed += length;
            processRecord(parser, buffer, length, name, fn);
        }
        DBG_DEBUG("[%s] PMemExerciseParser::%s: Receiced=%d Parsed=%d bytes", name.c_str(), fn,
                  static_cast<int>(size), static_cast<int>(parsed));
        finalizeLog(parser, name, fn);
    }
    ptree resume;
    // binarySize is the size given and parsedSize the bytes consumed including prefixes, so a
    // caller can see how far a failed walk got.
    resume.put("binarySize", static_cast<uint32_t>(size));
    resume.put("parsedSize", parsed);
    // add_child always appends a new parsingResume node at that path, even if one is already
    // there.
    log.add_child("tml.DeviceLog.parsingResume", resume);
    return result;
}

bool PMemExerciseParser::parseSlice(ptree& log, const uint8_t* data, std::size_t size, const ptree& schema,
                                    const std::string& name, bool deviceLogLayout)
{
    std::size_t pos = 0;
    // The reader does no bounds check of its own; it relies on walkRecords never asking for more
    // than size bytes in total, which its checks against size - parsed ensure.
    const ReadFn read = [&](uint8_t* out, std::size_t n) {
        std::copy(data + pos, data + pos + n, out);
        pos += n;
        return true;
    };
    // Null data is passed on as size 0, so walkRecords refuses it.
    return walkRecords(log, data ? size : 0, read, schema, name, deviceLogLayout);
}

bool PMemExerciseParser::parseSlice(ptree& log, Util::Stream& stream, std::size_t size, const ptree& schema,
                                    const std::string& name, bool deviceLogLayout)
{
    // A short read from the stream counts as a failure and ends the walk with false.
    const ReadFn read = [&](uint8_t* out, std::size_t n) { return stream.read(out, n) == n; };
    return walkRecords(log, size, read, schema, name, deviceLogLayout);
}

bool PMemExerciseParser::parseDump(ptree& log, const uint8_t* image, uint32_t areaStart, uint32_t memorySize,
                                   uint32_t areaSize, const ptree& schema, const std::string& name)
{
    const char* fn = "parseDump";
    // Declared before uninstall, so the lock outlives it: the backend is uninstalled while the
    // lock is still held.
    auto lock = PMem_Lock();
    // A null image gets a backend of size 0.
    PMemImageBackend backend = makeImageBackend(image, image ? memorySize : 0);
    PMem_Initialize(&backend);
    // The local destructor uninstalls the backend on every exit, including the throw and the early
    // return below.
    struct Uninstall {
        ~Uninstall() { PMem_Initialize(nullptr); }
    } uninstall;

    PMemRat rat;
    PMemLogger logger;
    logger.ratAddr = areaStart;
    // The area starts with a block of kPMemRatSize bytes; the ring follows it and takes the rest,
    // or gets 0 when the area is no larger than that block.
    logger.ringStart = areaStart + kPMemRatSize;
    logger.ringSize = areaSize > kPMemRatSize ? areaSize - kPMemRatSize : 0;
    logger.pRat = &rat;
    logger.addrBase = 0;
    // The ring must lie inside the image (the watch passes a fixed size; a short image is refused
    // here rather than read past).
    const bool fits = logger.ringSize != 0 && static_cast<uint64_t>(areaStart) + areaSize <= memorySize;
    if (!fits || PMemLogger_Initialize(&logger) != kPMemOk)
        throw DeviceException("Invalid PMem dump. checksum failed");
    // An open logger only raises an error message; parsing still proceeds.
    if (rat.open)
        DBG_ERROR("[%s] PMemExerciseParser::%s: logger was not stopped and it may contain corrupt data",
                  name.c_str(), fn);
    DBG_INFO("[%s] PMemExerciseParser::%s: Number of exercises: %d", name.c_str(), fn,
             static_cast<int>(rat.count));
    // No exercises returns true with nothing added to log.
    if (rat.count == 0)
        return true;

    std::vector<uint8_t> buffer;
    // A single specs object is shared by the parsers of every log in this dump.
    const auto specs = std::make_shared<PeriodicSpecs>();
    PMemSliceIterator slices;
    // Slices are walked from PMemLogger_Back through PMemSliceIterator_Next until a call stops
    // returning kPMemOk; each slice becomes one "log" child.
    int result = PMemLogger_Back(&logger, &slices);
    while (result == kPMemOk) {
        DBG_DEBUG("Device: ------------ New log.");
        {
            // Each slice gets a fresh parser with no outside log tree; its result is taken from
            // mOwnLog below.
            PMemExerciseParser parser(BorrowedSchema{schema}, nullptr, false, "", specs);
            PMemDataIterator records;
            PMemSliceIterator_Begin(&slices, &records);
            while (records.length != 0) {
                if (buffer.size() < records.length)
                    buffer.resize(records.length);
                // A failed read is only logged and that record is skipped, and Next still advances
                // to the following one.
                const int rc = PMemDataIterator_Read(&records, buffer.data(), records.length, 0);
                if (rc != kPMemOk)
                    DBG_DEBUG("[%s] PMemExerciseParser::%s: PMemDataIterator_Read returned ERROR #%d, data "
                              "size = %d.",
                              name.c_str(), fn, rc, static_cast<int>(records.length));
                else
                    processRecord(parser, buffer, records.length, name, fn);
                PMemDataIterator_Next(&records);
            }
            finalizeLog(parser, name, fn);
            // add_child without the deep copy: the parser's own tree is moved in.
            log.push_back(std::make_pair("log", ptree()))->second.swap(parser.mOwnLog);
        }
        result = PMemSliceIterator_Next(&slices);
    }
    // Whatever code ended the iteration is only logged, and the function returns true regardless.
    DBG_DEBUG("[%s] PMemExerciseParser::%s: errPMemSliceIterator_Next returned ERROR #%d.", name.c_str(), fn,
              result);
    return true;
}

} // namespace Logging
