// The JSON adapter against Python's json module on the same texts, and the list-of-lists
// converter per row.
//   JsonRead/Ours         deserializeToPtree of a 5 MB timeline answer
//   JsonRead/Python       json.loads of the same text (timed inside python3, manual time)
//   JsonWrite/Ours        serialize of a move object with 36,000 sample sets
//   JsonWrite/Python      json.dumps (compact, sorted, UTF-8) of the same object
//   ListOfLists/<rows>    forward and reverse conversion; items are rows
//   RoutePoints           the service's "routepoints" adapter (config/ServiceAdapter.xml) on
//                         50,000 route points (a job of 50 routes), each into a tree of its own
//                         as a route job converts them; items are points
//   JsonToTree/Ours/<MB>  deserializeToPtree of a move document of 1 and 20 MB (sample sets)
//   JsonToTree/Peer/<MB>  nlohmann::json::parse of the same text plus a plain property-tree build
//                         of its values (the adapter's tree shape), each child made in place
// Peak memory of one case: /usr/bin/time -v <bench> --benchmark_filter='JsonToTree/Ours/20$'
// (and .../Peer/20$); both include the 20 MB text.
// The Python cases are skipped (with an error) when python3 is missing.
#include "Adapter/JSONAdapter.h"
#include "Adapter/ServiceAdapter.h"
#include "bench/BenchSmoke.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace pt = boost::property_tree;

namespace
{

// About 5 MB: the timeline samples of several weeks, as the service answers them.
const std::string& timelineText()
{
    static const std::string text = [] {
        const std::size_t size = ZibBench::smokeSize<std::size_t>(5 * 1024 * 1024, 64 * 1024);
        std::string s = "{\"Samples\":[";
        for (int i = 0; s.size() < size; ++i) {
            if (i)
                s += ',';
            s += "{\"Attributes\":\"{\\\"Events\\\":{\\\"Steps\\\":{\\\"Count\\\":\\\"" +
                 std::to_string(i % 5000) +
                 "\\\"}},\\\"Serial\\\":\\\"1234567890\\\"}\",\"Source\":\"Zunt\",\"TimeISO8601\":\"2016-03-"
                 "01T10:" +
                 std::to_string(10 + i % 50) + ":00\",\"EnergyConsumption\":" + std::to_string(1.5 + i % 7) +
                 ",\"StepCount\":" + std::to_string(i) + "}";
        }
        return s + "]}";
    }();
    return text;
}

// A move with 36,000 sample sets (10 hours at one per second).
Util::Json::Object moveObject()
{
    const int count = ZibBench::smokeSize(36000, 500);
    Util::Json::Array samples;
    samples.reserve(count);
    for (int i = 0; i < count; ++i) {
        Util::Json::Object s;
        s["Time"] = i * 1.0;
        s["HR"] = 120 + i % 60;
        s["Speed"] = 2.5 + (i % 100) / 37.0;
        s["Distance"] = i * 3;
        s["Altitude"] = 100 + i % 250;
        s["Cadence"] = 80 + i % 20;
        s["Temperature"] = 21;
        s["LocalTime"] = "2014-05-01T10:11:12.000";
        samples.emplace_back(std::move(s));
    }
    Util::Json::Object move;
    move["Activity"] = "Run";
    move["Duration"] = 36000.5;
    move["Samples"] = Util::Json::Object{{"SampleSets", std::move(samples)}};
    return move;
}

// Seconds per operation that python3 measures for `statement` over the text in a file.
double pythonSeconds(const std::string& text, const std::string& statement)
{
    const std::string path =
        (std::filesystem::temp_directory_path() / ("zib_bench_" + std::to_string(::getpid()) + ".json"))
            .string();
    std::ofstream(path, std::ios::binary) << text;
    const std::string command =
        "python3 -c 'import json,sys,timeit; t=open(sys.argv[1],\"rb\").read().decode(); "
        "d=json.loads(t); n=5; print(timeit.timeit(lambda: " +
        statement + ", number=n)/n)' " + path + " 2>/dev/null";
    double seconds = -1;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        if (std::fscanf(pipe, "%lf", &seconds) != 1)
            seconds = -1;
        ::pclose(pipe);
    }
    std::remove(path.c_str());
    return seconds;
}

void runPython(benchmark::State& state, const std::string& text, const std::string& statement)
{
    const double seconds = pythonSeconds(text, statement);
    if (seconds < 0) {
        state.SkipWithError("python3 with json is not available");
        return;
    }
    for (auto _ : state)
        state.SetIterationTime(seconds);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void JsonRead_Ours(benchmark::State& state)
{
    const std::string& text = timelineText();
    for (auto _ : state)
        benchmark::DoNotOptimize(Vivoda::JSONAdapter::deserializeToPtree(text, false));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonRead_Ours)->Unit(benchmark::kMillisecond);

void JsonRead_Python(benchmark::State& state)
{
    runPython(state, timelineText(), "json.loads(t)");
}
BENCHMARK(JsonRead_Python)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void JsonWrite_Ours(benchmark::State& state)
{
    Util::Json::Object move = moveObject();
    std::size_t size = 0;
    for (auto _ : state) {
        const std::string text = Vivoda::JSONAdapter::serialize(move);
        size = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(JsonWrite_Ours)->Unit(benchmark::kMillisecond);

void JsonWrite_Python(benchmark::State& state)
{
    Util::Json::Object move = moveObject();
    runPython(state, Vivoda::JSONAdapter::serialize(move),
              "json.dumps(d,separators=(\",\",\":\"),sort_keys=True,ensure_ascii=False)");
}
BENCHMARK(JsonWrite_Python)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

std::unique_ptr<TreeAdapter> listAdapter()
{
    std::istringstream in(
        R"(<tree name="l" format="2"><node key="settings.intervals.interval" target="Intervals" )"
        R"(type="array" converter="listOfLists"><keyList item="phase" type="uint16"/></node></tree>)");
    pt::ptree doc;
    pt::read_xml(in, doc);
    return std::make_unique<TreeAdapter>("l", doc.get_child("tree"), "2");
}

void ListOfLists(benchmark::State& state)
{
    const auto adapter = listAdapter();
    pt::ptree device;
    pt::ptree& rows = device.put_child("settings.intervals", pt::ptree());
    for (int64_t r = 0; r < state.range(0); ++r) {
        pt::ptree& row = rows.push_back(pt::ptree::value_type("interval", pt::ptree()))->second;
        for (int v = 0; v < 4; ++v)
            row.push_back(pt::ptree::value_type("phase", pt::ptree(std::to_string(30 * (v + 1)))));
    }
    for (auto _ : state) {
        pt::ptree service, back;
        adapter->convert(service, device, false, "bench");
        adapter->convert(back, service, true, "bench");
        benchmark::DoNotOptimize(back.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(ListOfLists)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Route points as the JSON adapter reads them from the service: the shortest texts of the values.
std::vector<pt::ptree> routePointTrees(int count)
{
    const auto text = [](double v) {
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, v);
        return std::string(buf, r.ptr);
    };
    std::vector<pt::ptree> points(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        pt::ptree& point = points[static_cast<std::size_t>(i)];
        point.put("Altitude", std::to_string(100 + i % 50));
        point.put("Latitude", text(61.0 + (i % 1000) * 0.001));
        point.put("Longitude", text(24.25 + (i / 1000) * 0.01));
        point.put("Type", i % 1000 == 500 ? "3" : "255");
    }
    return points;
}

void RoutePoints(benchmark::State& state)
{
    static const bool loaded = ServiceAdapterFactory::appInstance()->initFromFile(
        std::string(ZIB_SOURCE_DIR) + "/config/ServiceAdapter.xml");
    (void)loaded;
    const TreeAdapter* adapter =
        ServiceAdapterFactory::appInstance()->getAdapter("Qovelo")->getAdapter("routepoints");
    const std::vector<pt::ptree> points = routePointTrees(ZibBench::smokeSize(50000, 500));
    for (auto _ : state) {
        for (const pt::ptree& point : points) {
            pt::ptree converted;
            adapter->convert(converted, point, true, "bench");
            benchmark::DoNotOptimize(converted.size());
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(points.size()));
}
BENCHMARK(RoutePoints)->Unit(benchmark::kMillisecond);

// A move document of about `mb` megabytes: sample sets as the service's move JSON holds them.
std::string moveText(int mb)
{
    const std::size_t megabyte = ZibBench::smokeSize<std::size_t>(1024 * 1024, 16 * 1024);
    std::string s = "{\"Activity\":\"Run\",\"Duration\":36000.5,\"Samples\":{\"SampleSets\":[";
    for (int i = 0; s.size() < static_cast<std::size_t>(mb) * megabyte; ++i) {
        if (i)
            s += ',';
        s +=
            "{\"Altitude\":" + std::to_string(100 + i % 250) + ",\"Cadence\":" + std::to_string(80 + i % 20) +
            ",\"Distance\":" + std::to_string(i * 3) + ",\"HR\":" + std::to_string(120 + i % 60) +
            ",\"LocalTime\":\"2014-05-01T10:11:12.000\",\"Speed\":" + std::to_string(2.5 + (i % 100) / 37.0) +
            ",\"Temperature\":21,\"Time\":" + std::to_string(i) + ".5}";
    }
    return s + "]}}";
}

const std::string& moveTextOf(int mb)
{
    static std::map<int, std::string> texts;
    auto it = texts.find(mb);
    if (it == texts.end())
        it = texts.emplace(mb, moveText(mb)).first;
    return it->second;
}

// The peer's tree: members as children, array elements as children named like their array,
// scalars as text; every child is appended first and filled in place.
void peerFill(pt::ptree& tree, const std::string& name, const nlohmann::json& value);

void peerFillObject(pt::ptree& tree, const nlohmann::json& object)
{
    for (const auto& [key, member] : object.items())
        peerFill(tree, key, member);
}

void peerFill(pt::ptree& tree, const std::string& name, const nlohmann::json& value)
{
    if (value.is_null())
        return;
    if (value.is_object()) {
        peerFillObject(tree.push_back(pt::ptree::value_type(name, pt::ptree()))->second, value);
    } else if (value.is_array()) {
        pt::ptree& list = tree.push_back(pt::ptree::value_type(name, pt::ptree()))->second;
        for (const auto& element : value)
            peerFill(list, name, element);
    } else if (value.is_string()) {
        tree.push_back(pt::ptree::value_type(name, pt::ptree(value.get_ref<const std::string&>())));
    } else {
        tree.push_back(pt::ptree::value_type(name, pt::ptree(value.dump())));
    }
}

void JsonToTree_Ours(benchmark::State& state)
{
    const std::string& text = moveTextOf(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(Vivoda::JSONAdapter::deserializeToPtree(text, false));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonToTree_Ours)->Name("JsonToTree/Ours")->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

void JsonToTree_Peer(benchmark::State& state)
{
    const std::string& text = moveTextOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        pt::ptree tree;
        peerFillObject(tree, nlohmann::json::parse(text));
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(JsonToTree_Peer)->Name("JsonToTree/Peer")->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

} // namespace
