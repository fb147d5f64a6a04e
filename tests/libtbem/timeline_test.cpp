// Timeline documents: embedding and expanding interval lists and attributes, and splitting by
// sample count, time span and source.
#include "TbemTestUtil.h"

#include "libtbem/src/TimelineJsonFormatter.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/property_tree/ptree.hpp>

using namespace tbemtest;
using BTML::TimelineJsonFormatter;
using Json = Util::Json::Value;

namespace
{

// One descriptor that puts ns as the segment right after Attributes under the
// Samples+TimelineSample repeat.
std::shared_ptr<BTML::TmlDescriptor> timelineSet(const std::string& ns)
{
    return descriptorSet({{1, {"<PTH>Samples+TimelineSample.Attributes." + ns + ".R-R.IBI", "<FRM>uint16"}}});
}

Json doc(const std::string& text)
{
    return Util::Json::parse(text);
}

// Builds an object with "Other":1 and n samples {"i":k}; the split tests use it to see which
// document gets the fields that are not samples.
Json samples(std::size_t n)
{
    Json d = Json::object();
    d["Other"] = 1;
    Json& s = d["Samples"] = Json::array();
    for (std::size_t i = 0; i < n; ++i)
        s.push_back(Json{{"i", i}});
    return d;
}

// Parses a document and returns the length of its Samples; at() throws when Samples is missing.
std::size_t count(const std::string& text)
{
    const Json d = Util::Json::parse(text);
    return d.at("Samples").size();
}

} // namespace

TEST(TbemTimeline, NamespaceFromTheDescriptorSet)
{
    // The namespace comes back as the whole segment, slash included, and is also found in a path
    // without TimelineSample. An empty weak_ptr gives "".
    EXPECT_EQ(TimelineJsonFormatter(timelineSet("tuvaro/tml")).attributeNamespace(), "tuvaro/tml");
    auto shortSet = descriptorSet({{1, {"<PTH>Samples.Attributes.tml.R-R.IBI", "<FRM>uint16"}}});
    EXPECT_EQ(TimelineJsonFormatter(shortSet).attributeNamespace(), "tml");
    EXPECT_EQ(TimelineJsonFormatter(std::weak_ptr<BTML::TmlDescriptor>()).attributeNamespace(), "");
}

TEST(TbemTimeline, EmbedAndExpandTable)
{
    auto set = timelineSet("tml");
    struct Case {
        const char* name;
        const char* in;
        const char* embedded;
    };
    // Embedding turns the Attributes object into JSON text and an integer IBI list into comma text
    // under Data. The values 5000000000 and -3 are kept as written.
    const std::vector<Case> cases = {
        {"intervals", R"({"Samples":[{"Attributes":{"tml":{"R-R":{"IBI":[812,790,805]}}}}]})",
         R"({"Samples":[{"Attributes":"{\"tml\":{\"R-R\":{\"Data\":\"812,790,805\"}}}"}]})"},
        {"wide intervals are not narrowed",
         R"({"Samples":[{"Attributes":{"tml":{"R-R":{"IBI":[5000000000,-3]}}}}]})",
         R"({"Samples":[{"Attributes":"{\"tml\":{\"R-R\":{\"Data\":\"5000000000,-3\"}}}"}]})"},
        {"data already there", R"({"Samples":[{"Attributes":{"tml":{"R-R":{"Data":"1","IBI":[2]}}}}]})",
         R"({"Samples":[{"Attributes":"{\"tml\":{\"R-R\":{\"Data\":\"1\",\"IBI\":[2]}}}"}]})"},
        {"non-object samples are skipped", R"({"Samples":[null,5,{"Attributes":{"a":1}}]})",
         R"({"Samples":[null,5,{"Attributes":"{\"a\":1}"}]})"},
        {"not a timeline", R"([1,2])", R"([1,2])"},
    };
    for (const auto& c : cases) {
        Json d = doc(c.in);
        TimelineJsonFormatter::embedNodes(set, d);
        EXPECT_EQ(Util::Json::write(d), c.embedded) << c.name;
        // Where Data already exists, embedding keeps both Data and IBI. Expanding that text would
        // not give back the input, so the round trip is not checked for it.
        if (std::string(c.name) == "data already there")
            continue;
        // For every other case, expansion must give back the input exactly.
        TimelineJsonFormatter::expandEmbeddedNodes(set, d);
        EXPECT_EQ(Util::Json::write(d), Util::Json::write(doc(c.in))) << c.name;
    }
    // Mixed interval types: only integers are kept.
    Json d = doc(R"({"Samples":[{"Attributes":{"tml":{"R-R":{"IBI":[812,1.5,"x",790]}}}}]})");
    TimelineJsonFormatter::embedNodes(set, d);
    EXPECT_NE(Util::Json::write(d).find("812,790"), std::string::npos);
}

TEST(TbemTimeline, ExpansionLeavesUnreadableTextAlone)
{
    auto set = timelineSet("tml");
    // The expected results, case by case: whitespace around the JSON text is accepted, and text
    // with a leading x stays text. A broken text is kept, and Data that is not all integers, such
    // as "1,x" or ",,", stays Data.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"Samples":[{"Attributes":"  {\"a\":1} "}]})", R"({"Samples":[{"Attributes":{"a":1}}]})"},
        {R"({"Samples":[{"Attributes":"x{\"a\":1}"}]})", R"({"Samples":[{"Attributes":"x{\"a\":1}"}]})"},
        {R"({"Samples":[{"Attributes":"{broken"}]})", R"({"Samples":[{"Attributes":"{broken"}]})"},
        {R"({"Samples":[{"Attributes":"{\"tml\":{\"R-R\":{\"Data\":\"1,x\"}}}"}]})",
         R"({"Samples":[{"Attributes":{"tml":{"R-R":{"Data":"1,x"}}}}]})"},
        {R"({"Samples":[{"Attributes":"{\"tml\":{\"R-R\":{\"Data\":\",,\"}}}"}]})",
         R"({"Samples":[{"Attributes":{"tml":{"R-R":{"Data":",,"}}}}]})"},
    };
    for (const auto& [in, out] : cases) {
        Json d = doc(in);
        TimelineJsonFormatter::expandEmbeddedNodes(set, d);
        EXPECT_EQ(Util::Json::write(d), out) << in;
    }
    boost::property_tree::ptree tree;
    boost::property_tree::ptree sample;
    sample.put("Attributes", R"({"tml":{"R-R":{"Data":"812,790"}}})");
    tree.add_child("Samples", boost::property_tree::ptree()).push_back({"", sample});
    // The ptree overload turns Data "812,790" into an IBI list of two entries and removes Data.
    TimelineJsonFormatter::expandEmbeddedNodes(set, tree);
    const auto& rr = tree.get_child("Samples")
                         .begin()
                         ->second.get_child("Attributes")
                         .get_child(boost::property_tree::ptree::path_type("tml", '\0'))
                         .get_child("R-R");
    EXPECT_EQ(rr.count("Data"), 0u);
    ASSERT_EQ(rr.get_child("IBI").size(), 2u);
    EXPECT_EQ(rr.get_child("IBI").begin()->second.data(), "812");

    // Attributes nested 100,000 levels deep stay text instead of recursing through the reader.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    boost::property_tree::ptree deepTree;
    boost::property_tree::ptree deepSample;
    deepSample.put("Attributes", "{\"a\":" + deep + "}");
    deepTree.add_child("Samples", boost::property_tree::ptree()).push_back({"", deepSample});
    // Expansion must return and leave this text unchanged.
    TimelineJsonFormatter::expandEmbeddedNodes(set, deepTree);
    EXPECT_EQ(deepTree.get_child("Samples").begin()->second.get<std::string>("Attributes"),
              "{\"a\":" + deep + "}");
}

TEST(TbemTimeline, SampleTimes)
{
    TimelineJsonFormatter f{TimelineJsonFormatter::Options()};
    using boost::posix_time::time_from_string;
    // The offset is added to the clock: 10:00 with +02:00 gives 12:00, with -05:30 gives 04:30,
    // and with -00:30 gives 09:30, so the sign applies to the minutes too.
    EXPECT_EQ(f.iso8601TimeConversion("2017-02-21T10:00:00.000+02:00"),
              time_from_string("2017-02-21 12:00:00"));
    EXPECT_EQ(f.iso8601TimeConversion("2017-02-21T10:00:00.000-05:30"),
              time_from_string("2017-02-21 04:30:00"));
    EXPECT_EQ(f.iso8601TimeConversion("2017-02-21T10:00:00.000-00:30"),
              time_from_string("2017-02-21 09:30:00"));
    // A Z suffix is not accepted and gives not-a-date-time.
    EXPECT_TRUE(f.iso8601TimeConversion("2017-02-21T10:00:00Z").is_not_a_date_time());
    // A text of the right length with a field out of shape never reaches the time reader.
    for (const char* bad : {"2020-01-01T00:0:. 00000+01:00", "2020-01-01T00:00:00,000+01:00",
                            "2020-01-01X00:00:00.000+01:00", "20a0-01-01T00:00:00.000+01:00"})
        EXPECT_TRUE(f.iso8601TimeConversion(bad).is_not_a_date_time()) << bad;
    // A space in place of the T is accepted.
    EXPECT_EQ(f.iso8601TimeConversion("2017-02-21 10:00:00.000+00:00"),
              time_from_string("2017-02-21 10:00:00"));
}

TEST(TbemTimeline, SplitBySampleCount)
{
    TimelineJsonFormatter f{TimelineJsonFormatter::Options()};
    Json d = samples(250000);
    // With the default limit of 100000, 250000 samples split into 100000, 100000 and 50000. Only
    // the last part carries "Other".
    const auto parts = f.split(d);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(count(parts[0]), 100000u);
    EXPECT_EQ(count(parts[1]), 100000u);
    EXPECT_EQ(count(parts[2]), 50000u);
    EXPECT_EQ(parts[0].find("Other"), std::string::npos);
    EXPECT_NE(parts[2].find(R"("Other":1)"), std::string::npos);
    EXPECT_NE(parts[0].find(R"({"i":0})"), std::string::npos);
    EXPECT_NE(parts[2].find(R"({"i":249999})"), std::string::npos);

    // Exactly 100000 samples, or none, stay one document that keeps Other.
    for (std::size_t n : {std::size_t(100000), std::size_t(0)}) {
        Json e = samples(n);
        const auto one = f.split(e);
        ASSERT_EQ(one.size(), 1u);
        EXPECT_NE(one[0].find("Other"), std::string::npos);
    }
    // A document that is not an object, or whose Samples is not an array, comes back as one
    // document written unchanged.
    for (const char* text : {"[1]", R"("s")", R"({"a":1})", R"({"Samples":1})"}) {
        Json e = doc(text);
        EXPECT_EQ(f.split(e), std::vector<std::string>{Util::Json::write(doc(text))}) << text;
    }
}

TEST(TbemTimeline, SplitBySevenDays)
{
    TimelineJsonFormatter f{TimelineJsonFormatter::Options()};
    // The first time is Jan 1 00:00 +01:00, and Jan 7 23:00 still lies within seven days of it.
    // Jan 8 00:00, exactly seven days later, starts the second document, so the first holds 3
    // samples.
    const std::vector<std::string> times = {"2020-01-01T00:00:00.000+01:00", "2020-01-04T00:00:00.000+01:00",
                                            "2020-01-07T23:00:00.000+01:00", "2020-01-08T00:00:00.000+01:00",
                                            "2020-01-09T00:00:00.000+01:00"};
    Json d = Json::object();
    for (const auto& t : times)
        d["Samples"].push_back(Json{{"TimeISO8601", t}});
    const auto parts = f.split(d);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(count(parts[0]), 3u);
    EXPECT_NE(parts[1].find("2020-01-08T00"), std::string::npos);

    // Backwards times count by span; untimed samples never cut.
    Json back = Json::object();
    // Going back from Jan 9 to Jan 2 is a span of seven days, so the third sample starts a second
    // document and the untimed sample stays with it.
    for (const char* t :
         {"2020-01-09T00:00:00.000+00:00", "2020-01-05T00:00:00.000+00:00", "2020-01-02T00:00:00.000+00:00"})
        back["Samples"].push_back(Json{{"TimeISO8601", t}});
    back["Samples"].push_back(Json{{"x", 1}});
    EXPECT_EQ(f.split(back).size(), 2u);

    // Setting both limits to 0 turns off the cuts by count and by time, so samples eight days
    // apart stay in one document.
    TimelineJsonFormatter::Options none;
    none.mSampleLimit = 0;
    none.mTimeLimitDays = 0;
    Json all = samples(10);
    all["Samples"][0]["TimeISO8601"] = times[0];
    all["Samples"][1]["TimeISO8601"] = times[4];
    EXPECT_EQ(TimelineJsonFormatter(none).split(all).size(), 1u);
}

TEST(TbemTimeline, SplitBySource)
{
    TimelineJsonFormatter::Options o;
    o.mSourceLimited = true;
    TimelineJsonFormatter f(o);
    Json d = doc(R"({"Other":1,"Samples":[{"Source":"B","i":1},{"Source":"A","i":2},{"Source":"B","i":3}]})");
    // One document per source, in name order (A before B); within each, samples keep their order.
    // Other appears in neither.
    EXPECT_EQ(f.split(d),
              (std::vector<std::string>{R"({"Samples":[{"Source":"A","i":2}]})",
                                        R"({"Samples":[{"Source":"B","i":1},{"Source":"B","i":3}]})"}));
    Json e =
        doc(R"({"Samples":[{"Source":"A","i":1},{"i":2},{"Source":"B","i":3},{"Source":"Source","i":4}]})");
    // The sample without a Source ends up in the last document, together with the sample whose
    // source is "Source".
    EXPECT_EQ(f.split(e), (std::vector<std::string>{R"({"Samples":[{"Source":"A","i":1}]})",
                                                    R"({"Samples":[{"Source":"B","i":3}]})",
                                                    R"({"Samples":[{"i":2},{"Source":"Source","i":4}]})"}));
    // When no sample has a source, the document comes back whole, Other included.
    Json single = doc(R"({"Other":1,"Samples":[{"i":1},{"i":2}]})");
    EXPECT_EQ(f.split(single), std::vector<std::string>{R"({"Other":1,"Samples":[{"i":1},{"i":2}]})"});
}

TEST(TbemTimeline, DecodeToJsonSplitsAndKeepsIntervals)
{
    const DescriptorList d = {{1, {"<PTH>Samples+TimelineSample.Source", "<FRM>utf8"}},
                              {2, {"<PTH>Samples.TimelineSample.Attributes.tml.R-R.IBI", "<FRM>uint16"}}};
    BTML::TmlParser parser(descriptorSet(d));
    const Bytes m = tbemMessage({}, {{1, text("belt")}, {2, le(812, 2)}});
    // The stale entry is gone afterwards, so the output vector is emptied before any document is
    // added.
    std::vector<std::string> docs{"stale"};
    parser.decodeToJson(m.data(), static_cast<std::uint32_t>(m.size()), docs);
    ASSERT_EQ(docs.size(), 1u);
    // A single IBI value is embedded as a number, not as Data text, and the Attributes text is
    // written before Source.
    EXPECT_EQ(docs[0], R"({"Samples":[{"Attributes":"{\"tml\":{\"R-R\":{\"IBI\":812}}}","Source":"belt"}]})");
}
