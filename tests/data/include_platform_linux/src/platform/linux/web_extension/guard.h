#pragma once

void guardDrops();
