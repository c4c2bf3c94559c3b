// Starts the logger for the plug-in: event log only, at the level mask and
// with the file size limit of the posture configuration.
#pragma once

// 0 when the logger runs and the size limit was applied; otherwise the
// logger's negative start-up result.
int InitPluginLogging(const char *appName);
