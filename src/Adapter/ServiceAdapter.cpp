/*
 * Builds adapters from an XML definition. Each child of "adapters" becomes a ServiceAdapter keyed
 * by its "name", and a later duplicate name replaces an earlier one. Each ServiceAdapter makes one
 * TreeAdapter per "tree" child, passing "format" as the schema. All TreeAdapters are owned by one
 * process-wide registry guarded by a mutex and are never removed in this code, so the raw pointers
 * a ServiceAdapter keeps stay valid even after it is destroyed.
 */
#include "Adapter/ServiceAdapter.h"

#include "Adapter/NodePlan.h"

#include "Common/Exceptions.h"
#include "Common/XmlRead.h"
#include "Common/debug.h"

#include <boost/property_tree/xml_parser.hpp>

#include <fstream>
#include <mutex>
#include <sstream>

namespace pt = boost::property_tree;

namespace
{

// Every TreeAdapter ever created; they are freed only at process exit.
std::mutex s_adaptersMutex;
// A function-local static, constructed on first use.
std::vector<std::unique_ptr<TreeAdapter>>& allTreeAdapters()
{
    static std::vector<std::unique_ptr<TreeAdapter>> s_adapters;
    return s_adapters;
}

} // namespace

// Plans are built from the member copies, which works only if mMapping and mSchema are declared
// before mPlans. Because convert walks the same mMapping, each plan index matches its "node"
// child.
TreeAdapter::TreeAdapter(const std::string& name, const pt::ptree& mapping, const std::string& schema)
    : mName(name), mSchema(schema), mMapping(mapping),
      mPlans(std::make_shared<const Adapter::NodePlans>(mMapping, mSchema))
{
}

TreeAdapter::~TreeAdapter() = default;

ServiceAdapter::ServiceAdapter(const std::string& name, const pt::ptree& service) : mName(name)
{
    loadAdapters(service);
}

void ServiceAdapter::loadAdapters(const pt::ptree& service)
{
    for (const auto& child : service) {
        if (child.first != "tree")
            continue;
        const pt::ptree& attrs = child.second.get_child("<xmlattr>");
        const std::string name = attrs.get<std::string>("name");
        // An absent "format" means the attribute syntax; "2" means the second syntax; any other
        // value converts nothing.
        const std::string format = attrs.get<std::string>("format", "");
        auto adapter = std::make_unique<TreeAdapter>(name, child.second, format);
        // One lock covers both pushes, since the registry is shared by every ServiceAdapter.
        std::lock_guard<std::mutex> lock(s_adaptersMutex);
        mAdapters.push_back(adapter.get());
        allTreeAdapters().push_back(std::move(adapter));
    }
}

// Linear search in which the first adapter with the name wins; null when none has it.
TreeAdapter* ServiceAdapter::getAdapter(const std::string& name) const
{
    for (TreeAdapter* adapter : mAdapters)
        if (adapter->getName() == name)
            return adapter;
    return nullptr;
}

ServiceAdapterFactory::~ServiceAdapterFactory() = default;

bool ServiceAdapterFactory::init(std::istream& stream)
{
    pt::ptree tree;
    Util::readXml(stream, tree);
    return init(tree);
}

// A missing "adapters" child throws; otherwise this returns true.
bool ServiceAdapterFactory::init(const pt::ptree& tree)
{
    const pt::ptree& adapters = tree.get_child("adapters");
    for (const auto& service : adapters) {
        const std::string name = service.second.get_child("<xmlattr>").get<std::string>("name");
        auto adapter = std::make_shared<ServiceAdapter>(name, service.second);
        mAdapters[name] = std::move(adapter);
    }
    return true;
}

bool ServiceAdapterFactory::init(const std::string& text)
{
    std::istringstream stream(text);
    return init(stream);
}

bool ServiceAdapterFactory::initFromFile(const std::string& path)
{
    std::ifstream stream(path);
    return init(stream);
}

bool ServiceAdapterFactory::hasAdapter(const std::string& serviceName) const
{
    return mAdapters.count(serviceName) != 0;
}

// Asserts, then returns null where the assertion does not end the call.
std::shared_ptr<ServiceAdapter> ServiceAdapterFactory::getAdapter(const std::string& rName) const
{
    if (!hasAdapter(rName)) {
        VERMILA_ASSERT(hasAdapter(rName));
        return nullptr;
    }
    return mAdapters.at(rName);
}
