// Help topics of the driver's help option ("driver --help TOPIC [NAMES]"),
// and the "algo" topic, which lists the algos or prints named algos' usage.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// argv[0] is the topic; further elements are the names that followed it.
// Returns the exit status of the request: 0, or 1 when a name is unknown.
typedef int (*HelpCallback)(int argc, char** argv);
typedef std::map<std::string, HelpCallback> HelpRegistry;

// Created on first use, so units may register in any order before main.
HelpRegistry& helpRegistry();
// Sets the entry of the topic (a later registration replaces it).
void registerHelpTopic(const char* topic, HelpCallback callback);
// Topic names in order, without those beginning with '_' unless all.
std::vector<std::string> listHelpTopics(bool all);

// The "algo" topic: without names the listed algos, else the usage of each
// named algo (an unknown name is reported and skipped; the result is then 1).
int printAlgoHelp(int argc, char** argv);

// The README section that documents the algo `name` in full (the readme of
// its registered spec), or null.
const char* readmeSectionOf(const std::string& name);
// "All options: README.md, section ..." below an algo's usage, when the
// README has a section for it.
void printReadmePointer(FILE* out, const std::string& name);
