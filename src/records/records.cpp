// Placeholder until the record modules land.
