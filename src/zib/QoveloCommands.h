// The front end's web-service settings and the commands that talk to the web service directly:
// the selected server, the rule that turns the server options into a service object, the
// application key, the credential check, the settings sync ("qvs", "qvs-get-only") and the
// firmware check and load ("qvf").
//
// Secrets: the application key, the user key and the e-mail address never reach the console or
// the debug log; an address that carries "?appkey=" is shown through redactAppkey.
//
// Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "REST/ServiceType.h"

namespace Vivoda
{
class QoveloService;
}

// The selected environment, set by parse_qv_server from qvServerType; partner until then.
extern Qovelo::ServiceType qvServer;

// Reads qvServerType: 0 and qvServer set for a known name; otherwise "Error: invalid qvserver
// parameter" on standard error, qvServer unchanged, -1.
int parse_qv_server();

// The application key: the setting "WebService.appKey" of the library settings (the shipped
// "VermilaSettings.xml" holds it); empty when the setting is absent.
std::string applicationKey();
// url + "?appkey=" + the application key.
std::string addAppkey(const std::string& url);
// The text with the value of every "appkey=" and "userkey=" query parameter replaced by "***",
// for output.
std::string redactAppkey(const std::string& text);

// True when --user and --userkey are both given; otherwise the error lines on standard error
// (whatever the quiet flag says) and false.
bool check_qovelo_data();
// --qvurl (when given) as the base URL, then the user's e-mail address and key.
void set_qovelo_settings(Vivoda::QoveloService& service);

// The service type and URL of a new service: 10 (unknown) and --qvserverurl when that is given,
// else qvServer and an empty URL.
Qovelo::ServiceType selectedServiceType();
std::string selectedServiceUrl();

// Creates the service of the selection rule with the application key and applies
// set_qovelo_settings. Tests replace the factory (an empty function restores the real one).
using QoveloServiceFactory = std::function<std::unique_ptr<Vivoda::QoveloService>(
    const std::string& appKey, Qovelo::ServiceType type, const std::string& url)>;
void setQoveloServiceFactory(QoveloServiceFactory factory);
std::unique_ptr<Vivoda::QoveloService> createQoveloService();

// Settings and waypoint sync of the current device; 0 or -1.
int sync_qovelo_settings(bool getOnly);
// Loads the service's newer firmware for the current device (its loading result), 0 when the
// device is up to date, -1 on failure. The image must come from the service's own host (https
// unless that host is this machine) and match the size and SHA-256 of its firmware record.
int load_firmware_from_qv();
