function loaded = bdIsLoaded(name)
% Stands in for the host's bdIsLoaded: whether the model or library is loaded.
record_call('bdIsLoaded', {name});
loaded = ~isempty(system_index(name));
end
