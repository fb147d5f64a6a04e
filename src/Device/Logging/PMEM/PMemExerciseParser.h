// The exercise-log parser: turns the records of one exercise log (one slice of the persistent
// memory ring, or one stored binary log) into a log tree.
//
// Record: u8 kind (0 sample descriptors, 1 header, 2 periodic sample, 3 episodic record),
// then the body. Episodic body: u32 time stamp (ms after the latest periodic sample), u8
// episodic data id, payload.
//
// Every record is read bounds-checked: a record shorter than its layout reads as zeros past
// its end or is dropped with a log line. A parser is used by one thread at a time.
#pragma once

#include "Device/Logging/PMEM/PMemTypes.h"

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/property_tree/ptree.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct Date;
struct TimeHMS;

namespace Util
{
class Stream;
}

namespace Logging
{

class PMemParser
{
  public:
    PMemParser(const boost::property_tree::ptree& schema, boost::property_tree::ptree& log);
    explicit PMemParser(const boost::property_tree::ptree& schema);
    virtual ~PMemParser();
    PMemParser(const PMemParser&) = delete;
    PMemParser& operator=(const PMemParser&) = delete;

    virtual void processDataBuffer(const void* data, unsigned size);
    virtual bool finalize();
    virtual const boost::property_tree::ptree& getLog() const;
    virtual const boost::property_tree::ptree& getSchema() const;

  protected:
    // A schema that outlives the parser, read in place rather than copied (the walkers make one
    // parser per log of an image).
    struct BorrowedSchema {
        const boost::property_tree::ptree& schema;
    };
    // Builds into `log`, or into the parser's own tree when it is null.
    PMemParser(BorrowedSchema schema, boost::property_tree::ptree* log);

    boost::property_tree::ptree mSchema;
    // mSchema or the borrowed schema.
    const boost::property_tree::ptree* mpSchema;
    boost::property_tree::ptree* mpLog;
    boost::property_tree::ptree mOwnLog;
    std::vector<PMEM::ParamDescriptor> mDescriptors;
};

class PMemExerciseParser : public PMemParser
{
  public:
    // One app of the log, by rule id.
    struct AppData {
        uint8_t appNumber = 0;
        uint32_t ruleId = 0;
        std::string name;
        std::string prefix;
        std::string postfix;
        bool displayed = false;
        bool logged = false;
        bool running = false;
        uint8_t format = 0;
    };

    enum SwimmingTurnType { SWIMMING_TURN = 0, SWIMMING_STYLE_CHANGE = 1 };

    // The single-log form: builds into `target` (inside a fresh "tml.DeviceLog" child with the
    // device-log layout).
    PMemExerciseParser(const boost::property_tree::ptree& schema, boost::property_tree::ptree& target,
                       bool deviceLogLayout, const std::string& name);
    // Builds into the parser's own tree.
    PMemExerciseParser(const boost::property_tree::ptree& schema, const std::string& name);
    ~PMemExerciseParser() override;

    void processDataBuffer(const void* data, unsigned size) override;
    bool finalize() override;
    // The log as built so far. The tree stays exact from here on: a reference kept by the caller
    // shows each later record as it is processed.
    const boost::property_tree::ptree& getLog() const override;

    bool hasReceivedHeader() const { return mHeaderReceived; }
    unsigned getSampleCount() const { return mLogItemCount; }
    boost::property_tree::ptree getHeaderBlock() const;

    const boost::property_tree::ptree* getPeriodicSampleDescriptor(unsigned id) const;
    const boost::property_tree::ptree* getPeriodicSampleDescriptor(const std::string& name) const;
    const boost::property_tree::ptree* getEpisodicSampleDescriptor(unsigned id) const;
    const boost::property_tree::ptree* getEpisodicSampleDescriptor(const std::string& name) const;
    static const boost::property_tree::ptree* getSampleDescriptor(const boost::property_tree::ptree& group,
                                                                  unsigned id);
    static const boost::property_tree::ptree* getSampleDescriptor(const boost::property_tree::ptree& group,
                                                                  const std::string& name);

    // Whole-image walk of the exercise area: one "log" child per slice, oldest first. The
    // image must hold `memorySize` bytes; nothing beyond is read. Throws DeviceException
    // "Invalid PMem dump. checksum failed" on a bad area header.
    static bool parseDump(boost::property_tree::ptree& log, const uint8_t* image, uint32_t areaStart,
                          uint32_t memorySize, uint32_t areaSize, const boost::property_tree::ptree& schema,
                          const std::string& name);
    // One exercise log as length-prefixed records; true when it ended at a zero length or
    // exactly at the end of the data.
    static bool parseSlice(boost::property_tree::ptree& log, const uint8_t* data, std::size_t size,
                           const boost::property_tree::ptree& schema, const std::string& name,
                           bool deviceLogLayout);
    static bool parseSlice(boost::property_tree::ptree& log, Util::Stream& stream, std::size_t size,
                           const boost::property_tree::ptree& schema, const std::string& name,
                           bool deviceLogLayout);

    // Runs the lap filter over the log.
    void filterLog();

    // A new event sample `offsetMs` after the latest periodic sample.
    boost::property_tree::ptree makeSample(unsigned offsetMs) const;

    // The distance source's name from the schema's "distancesources", "Other" when absent.
    std::string getDistanceSourceStr(uint8_t id) const;

    AppData* getAppDataById(unsigned ruleId);
    // Stores a new app and returns its number; 0 (the caller keeps the record) for a stored
    // rule id or when 255 apps are stored already.
    uint8_t storeAppData(std::unique_ptr<AppData>& app);

    // The typed little-endian readers of periodic values; the caller checks the range.
    template <typename T> static T get(const unsigned char* data, unsigned offset, unsigned size);

  private:
    friend struct PMemExerciseParserTestAccess;

    // Periodic value entries of the schema by data id, read once (the schema never changes);
    // the parsers of one walk share them.
    struct PeriodicSpec;
    using PeriodicSpecs = std::map<unsigned, std::shared_ptr<const PeriodicSpec>>;

    // The walkers' parser: reads `schema` in place and shares `specs` with the other parsers of
    // the walk.
    PMemExerciseParser(BorrowedSchema schema, boost::property_tree::ptree* target, bool deviceLogLayout,
                       const std::string& name, std::shared_ptr<PeriodicSpecs> specs);

    // Reads `n` bytes into `out`; false when the source has fewer.
    using ReadFn = std::function<bool(uint8_t* out, std::size_t n)>;
    static bool walkRecords(boost::property_tree::ptree& log, std::size_t size, const ReadFn& read,
                            const boost::property_tree::ptree& schema, const std::string& name,
                            bool deviceLogLayout);

    void init();
    void processDescriptors(const unsigned char* body, unsigned size);
    void processHeader(const unsigned char* data, unsigned size);
    void processPeriodic(const unsigned char* body, unsigned size);
    void fillPeriodicSample(boost::property_tree::ptree& sample, const unsigned char* body, unsigned size);
    void processEpisodic(const unsigned char* body, unsigned size);

    void convertHeaderStringsToUnicode(boost::property_tree::ptree& header);
    void checkHeaderLimits(boost::property_tree::ptree& header);
    void checkHeaderMinMaxValues(boost::property_tree::ptree& header);
    void normalizeHeaderPoolLength(boost::property_tree::ptree& header);

    void processEpisodicLapMark(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processEpisodicIBI(const unsigned char* payload, unsigned size);
    void processMultiSportActChange(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processEpisodicFwVersion(const unsigned char* payload, unsigned size);

    void processEpisodicGPS(const unsigned char* payload, unsigned size);
    void processEpisodicGpsData(unsigned id, unsigned timestamp, const unsigned char* payload, unsigned size);
    void processEpisodicGPSTestData(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processEpisodicRawGpsData(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processEpisodicGPSDebugData(unsigned timestamp, const unsigned char* payload, unsigned size);
    void parseEpisodicLocation(const boost::property_tree::ptree* descriptor, const unsigned char* location,
                               boost::property_tree::ptree& target);

    void processEpisodicCadenceSource(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processEpisodicDistanceSource(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processEpisodicAltitudeSource(unsigned timestamp, const unsigned char* payload, unsigned size);

    void processEpisodicShotMark(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processEpisodicCatchMark(unsigned timestamp, const unsigned char* payload, unsigned size);

    void processSwimmingTurn(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processSwimmingStroke(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processSwimmingStroke2(unsigned timestamp, const unsigned char* payload, unsigned size);
    void storeSwimmingData(SwimmingTurnType kind, double time, const unsigned char* turn);
    void deletePreviousSwimEventAtDistance(std::string type, double distance, std::string style);
    void storeStroke(double time);

    void processEpisodicRule(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processEpisodicAppData(unsigned timestamp, const unsigned char* payload, unsigned size);
    void appendAppStatus(double time, uint8_t appNumber, bool running, bool displayed, bool logged);

    void processEpisodicAppRuleIntervalMark(unsigned timestamp, const unsigned char* payload, unsigned size);
    void processEpisodicPerformanceSportMark(unsigned timestamp, const unsigned char* payload, unsigned size);

    // The time of an episodic record on the log's axis, seconds.
    double eventTime(unsigned timestampMs) const { return mLastPeriodicTime + timestampMs / 1000.0; }
    // Puts "UTC" of a log time by the fix reference ("...Z"); a time the calendar cannot hold
    // puts nothing.
    void putFixRefUtc(boost::property_tree::ptree& node, double time) const;
    // Appends the sample to "Samples" (made when missing), taking its content.
    void appendSample(boost::property_tree::ptree&& sample);
    // Keeps the larger of `value` and the number at `path` of the log ("savemax"); `segments`
    // is the path cut at '.', nothing for the tree's own walk.
    void saveMax(const std::string& path, const std::optional<std::vector<std::string>>& segments,
                 double value);

    bool mDeviceLogLayout = false;
    std::string mName;
    bool mFirstPoolLength = true;
    bool mHeaderReceived = false;
    uint32_t mLogItemCount = 0;
    bool mTimestampOverflow = false;
    PMEM::GpsTimeRef mGpsTimeRef;
    bool mHasGpsTimeRef = false;
    std::vector<uint16_t> mIbi;
    boost::posix_time::ptime mStartTime;
    double mLastPeriodicTime = 0;
    std::array<uint8_t, PMEM::kSwimTurnSize> mPrevTurn{};
    std::array<uint8_t, PMEM::kGpsFixSize> mLastBaseFix{};
    std::array<uint8_t, PMEM::kGpsFixSize> mLastFix{};
    boost::posix_time::ptime mFixRefUtc;
    double mFixRefTime = 0;
    bool mHasFixRef = false;
    std::map<uint32_t, std::unique_ptr<AppData>> mAppData;
    std::map<uint32_t, std::unique_ptr<AppData>>::iterator mAppDataIt;
    std::array<AppData*, 5> mRuleSlots{};
    std::shared_ptr<PeriodicSpecs> mPeriodicSpecs;
    // What finalize needs of the samples, noted as each is appended (while it is at hand):
    // whether the times are in order, and the samples with "Events". A long log's samples are
    // scattered over the heap, and a walk over them waits on memory at each. Kept only while the
    // parser alone makes the log's samples and only appends them: not for a tree that others
    // hold, nor once a sample is removed.
    //
    // No storage here grows in blocks of 1 KiB or more while the log is built: glibc answers
    // such a request by first merging every small free chunk of the heap (after a freed log,
    // some 1.5 million), and the tree then takes its nodes from split large chunks instead of
    // the free lists.
    struct SampleNotes {
        bool valid = false;
        bool inOrder = true;
        std::size_t count = 0;
        double lastTime = 0;
        std::deque<boost::property_tree::ptree::iterator> eventSamples;
    };
    SampleNotes mSampleNotes;
    // Notes the last child of `samples`, whose "Time" reads as `time`.
    void noteSample(boost::property_tree::ptree& samples, double time);
    // What the record handlers need of the samples before the latest, kept while the parser
    // alone makes the log's samples (as for the notes) and nothing outside the parser can see
    // the tree before the walk ends: no tree held by the caller, no samples that were there
    // before, no "savemax" among the samples, no getLog(), filterLog() or finalize() yet. Else
    // every record walks the samples itself.
    //
    // An altitude-source record moves the whole-number "Altitude" and "SeaLevelPressure" of
    // every sample before it: its offsets are held back with the number of samples appended
    // before it, and endTrack applies them all in one walk. A swimming record that deletes the
    // latest turn or style change finds it, and the latest activity change that ends its
    // search, among the samples noted here by serial (the number of samples appended before).
    struct AltitudeShift {
        uint64_t before;
        int altitude;
        int pressure;
    };
    struct SwimMark {
        uint64_t serial;
        boost::property_tree::ptree::iterator it;
    };
    struct SampleTrack {
        bool valid = false;
        uint64_t appended = 0;
        std::deque<AltitudeShift> shifts;
        // Serials of the samples deleted so far.
        std::set<uint64_t> removed;
        std::deque<uint64_t> activities;
        // Turns and style changes by "Events.Swimming.Type", and by type and
        // "Events.Swimming.PrevPoolLengthStyle"; deleted ones leave when they come last.
        std::map<std::string, std::deque<SwimMark>> swimByType;
        std::map<std::pair<std::string, std::string>, std::deque<SwimMark>> swimByTypeStyle;
    };
    mutable SampleTrack mTrack;
    // Notes the sample just appended as the last child of `samples`.
    void trackSample(boost::property_tree::ptree& samples);
    // Applies the held-back altitude offsets to the samples and ends the track: from here every
    // record walks the samples itself.
    void endTrack() const;
    // The walk of an altitude-source record over all earlier samples.
    void shiftAltitudes(int altitudeOffset, int pressureOffset);
    // The text and number saveMax last put at each "savemax" path (by the schema entry's
    // string).
    struct SavedMax {
        const std::string* path;
        std::string text;
        double value;
    };
    std::vector<SavedMax> mSavedMax;
};

// Samples ordered by "Time" (missing counts as 0).
struct SampleTimeOrder {
    bool operator()(const std::pair<const std::string, boost::property_tree::ptree>& a,
                    const std::pair<const std::string, boost::property_tree::ptree>& b) const;
};
// A periodic or min/max sample whose "Time" lies within 0.2 s of `time`.
bool PeriodicSampleTimeCloseEnough(const std::pair<const std::string, boost::property_tree::ptree>& sample,
                                   double time);

// Reconciles Min, Avg and Max of one quantity of a header tree.
template <typename T>
void validateMinMax(boost::property_tree::ptree& header, const std::string& name, const std::string& context);

} // namespace Logging
