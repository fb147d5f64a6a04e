// The registry of tree adapters: for each web service (by name) the named mappings between
// device trees and the service's shape, read once at start-up from "ServiceAdapter.xml".
//
// File structure (read with the property-tree XML reader, no flags, so attributes sit under
// "<xmlattr>" and comments become "<xmlcomment>" children):
//   <adapters>                               root, required
//     <service name="Qovelo">                any element name; "name" required
//       <tree name="settings" format="2">    "name" required, "format" optional (schema text)
//         <node key="..." target="..."/>     node definitions, read by the conversions
//
// Threading: no lock. The registry is filled on the start-up thread before any web-service
// thread looks anything up; afterwards it and every TreeAdapter are only read.
#pragma once

#include "Common/Singleton.h"

#include <boost/property_tree/ptree.hpp>

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Adapter
{
class NodePlans;
} // namespace Adapter

// One named mapping. Objects live until the process ends, also after a later load replaced
// the service that listed them, so a pointer a caller obtained stays valid.
class TreeAdapter
{
  public:
    TreeAdapter(const std::string& name, const boost::property_tree::ptree& mapping,
                const std::string& schema);
    virtual ~TreeAdapter();

    std::string getName() const { return mName; }
    // The schema text ("" attribute syntax, "2" second syntax, anything else: converts nothing).
    const std::string& getSchemaText() const { return mSchema; }
    // The whole "tree" element, its "<xmlattr>" and "node" children included.
    const boost::property_tree::ptree& getSchema() const { return mMapping; }

    // Applies the "node" definitions in document order: forward (`reverse` false) reads each
    // node's "key" path of `source` and writes its "target" path of `target`, reverse the other
    // way. `target` is not cleared first. Schema "" converts attribute-syntax nodes, "2" the
    // second syntax, anything else nothing. Property-tree errors (ptree_bad_path,
    // ptree_bad_data) and VermilaException "no valid conversion between units" leave the call;
    // what earlier nodes wrote stays. Reentrant: the adapter and `source` are only read.
    void convert(boost::property_tree::ptree& target, const boost::property_tree::ptree& source, bool reverse,
                 const std::string& logTag) const;

  private:
    std::string mName;
    std::string mSchema;
    boost::property_tree::ptree mMapping;
    // The node definitions read once (Adapter/NodePlan.h), made here and only read afterwards.
    std::shared_ptr<const Adapter::NodePlans> mPlans;
};

// The tree adapters of one service, in document order.
class ServiceAdapter
{
  public:
    // Stores the name and loads the service element's "tree" children. Throws
    // boost::property_tree::ptree_bad_path for a "tree" without attributes or without "name".
    ServiceAdapter(const std::string& name, const boost::property_tree::ptree& service);

    void loadAdapters(const boost::property_tree::ptree& service);
    const std::string& getName() const { return mName; }
    // The first adapter of that exact name; null when there is none (no log).
    TreeAdapter* getAdapter(const std::string& name) const;

  private:
    std::string mName;
    std::vector<TreeAdapter*> mAdapters; // not owned: see TreeAdapter
};

class ServiceAdapterFactory : public Util::Singleton<ServiceAdapterFactory>
{
  public:
    ~ServiceAdapterFactory() override;

    // Reads the stream as XML and loads it. XML errors leave as
    // boost::property_tree::xml_parser_error, structure errors as ptree_bad_path.
    bool init(std::istream& stream);
    // Loads a parsed document: every child of "adapters" is a service, registered under its
    // "name" attribute (replacing an earlier service of that name). A load that fails part way
    // keeps the services registered before the failing element. Returns true.
    bool init(const boost::property_tree::ptree& tree);
    bool init(const std::string& text);
    // A file that cannot be opened fails like unreadable XML.
    bool initFromFile(const std::string& path);

    bool hasAdapter(const std::string& serviceName) const;
    // The service, or an empty handle with the logged assertion 'hasAdapter(rName)'.
    std::shared_ptr<ServiceAdapter> getAdapter(const std::string& rName) const;

  private:
    std::map<std::string, std::shared_ptr<ServiceAdapter>> mAdapters;
};
