// The schema the PMEM fuzz targets parse with: the test schema of the PMEM tests at versions
// 1.0, 2.0 and 3.0, built in code so a fuzzer binary needs no files.
#pragma once

#include "Common/debug.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace PMemFuzz
{

// The parsers log every dropped record; the fuzzers run silent. Each pmem_* target's
// LLVMFuzzerInitialize calls this.
inline int silence()
{
    Vermila::setDebugLevel(LOG_LEVEL_ERROR + 1);
    return 0;
}

// Builds the whole schema tree from code. The root carries the version attribute. It holds eight
// periodic samples, two episodic location samples and six distance sources with ids 0 to 5. The
// version string is the only input, so the three schemas differ only in that attribute.
inline boost::property_tree::ptree makeSchema(const char* version)
{
    using boost::property_tree::ptree;
    ptree s;
    s.put("<xmlattr>.version", version);
    struct P {
        unsigned id;
        const char* name;
        const char* type;
        const char* unit;
    };
    // The eight entries cover every sample type from uint8 to double. Each gets an id, a name, a
    // type and a unit; the three ids tested below also get one extra value setting.
    const P periodic[] = {{1, "Time", "uint32", "msec"},        {2, "HR", "uint8", "bpm"},
                          {3, "Speed", "uint16", "cm/s"},       {4, "Altitude", "int16", "meter"},
                          {5, "RuleOutput1", "uint16", "none"}, {6, "Temp", "float", "celsius"},
                          {7, "Energy", "double", "kcal"},      {8, "RuleOutput9", "int32", "none"}};
    for (const P& p : periodic) {
        ptree e;
        e.put("id", p.id);
        e.put("name", p.name);
        e.put("type", p.type);
        e.put("value.unit", p.unit);
        // Only HR (2) saves its maximum, only Speed (3) has an upper limit of 5000, and only Temp
        // (6) has a precision.
        if (p.id == 2)
            e.put("value.savemax", "Max.HR");
        if (p.id == 3)
            e.put("value.limit.max", 5000);
        if (p.id == 6)
            e.put("value.precision", 2);
        // add_child appends a new node at the last element of the path. The samples therefore
        // become siblings under training.periodic instead of replacing one another.
        s.add_child("training.periodic.sample", e);
    }
    // Shot (32) stores each coordinate as int32 scaled by 0.0000001 degrees; Catch (33) stores it
    // as float with a scale of 1.
    for (unsigned id : {32u, 33u}) {
        ptree e;
        e.put("id", id);
        e.put("name", id == 32 ? "Shot" : "Catch");
        for (const char* c : {"latitude", "longitude"}) {
            e.put(std::string("location.") + c + ".type", id == 32 ? "int32" : "float");
            e.put(std::string("location.") + c + ".value.scale", id == 32 ? 0.0000001 : 1.0);
            e.put(std::string("location.") + c + ".value.unit", "degrees");
            e.put(std::string("location.") + c + ".value.ignoreif", 0);
        }
        s.add_child("training.episodic.sample", e);
    }
    const char* sources[] = {"Bikepod", "Footpod", "Gps", "Wrist", "Indoorswimming", "Outdoorswimming"};
    for (unsigned i = 0; i < 6; ++i) {
        ptree e;
        e.put("id", i);
        e.put("name", sources[i]);
        s.add_child("distancesources.source", e);
    }
    return s;
}

// 0: "1.0", 1: "2.0", 2: "3.0".
inline const boost::property_tree::ptree& schema(unsigned which)
{
    // A function-local static, so the three trees are built once, on the first call, and then
    // shared by every input.
    static const boost::property_tree::ptree s_schemas[3] = {makeSchema("1.0"), makeSchema("2.0"),
                                                             makeSchema("3.0")};
    // The modulo lets any number pick a schema; for example, 4 gives index 1, the "2.0" schema.
    return s_schemas[which % 3];
}

} // namespace PMemFuzz
