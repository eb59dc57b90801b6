// Internal to platform/: how a quit request taken by the socket layer's pump is recorded.
#pragma once

void RecordSocketLayerQuit();
