// A project's instruction files for agents, as the rest of the node reads them into its prompts.
#pragma once

#include "operator/pipeline_steps/project_context.h"
