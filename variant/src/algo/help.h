// Help topics of the driver's help option ("driver --help TOPIC [NAMES]"),
// and the "algo" topic, which lists the algos or prints named algos' usage.
#pragma once

#include <map>
#include <string>
#include <vector>

// argv[0] is the topic; further elements are the names that followed it.
typedef void (*HelpCallback)(int argc, char** argv);
typedef std::map<std::string, HelpCallback> HelpRegistry;

// Created on first use, so units may register in any order before main.
HelpRegistry& helpRegistry();
// Sets the entry of the topic (a later registration replaces it).
void registerHelpTopic(const char* topic, HelpCallback callback);
// Topic names in order, without those beginning with '_' unless all.
std::vector<std::string> listHelpTopics(bool all);

// The "algo" topic: without names the listed algos, else the usage of each
// named algo (an unknown name is reported and skipped).
void printAlgoHelp(int argc, char** argv);
