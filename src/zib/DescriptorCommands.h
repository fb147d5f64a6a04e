// The device's TBEM descriptors saved or printed, a TML file copied with a stylesheet
// reference, and the XML-reserved characters of a file replaced by entity references.
//
// Results: 0 done, -1 no device, failed read or missing input, 1 a TML file name without a
// "tml" piece (add_stylesheet_to_tml). Files are written beside the target and renamed into
// place; a file that cannot be written is reported and gives -1.
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>

int read_descriptors(const std::string& file);
int print_path_descriptors();
int print_group_descriptors();
int add_stylesheet_to_tml(std::string tmlFile, std::string styleFile);
int xmlEncode(boost::filesystem::path file);

// The styled copy's name: the TML file name with its last ".tml" piece (any letter case) and
// everything after it replaced by "_styled.xml"; empty when no piece between dots is "tml".
std::string styledFileName(const std::string& tmlFile);
