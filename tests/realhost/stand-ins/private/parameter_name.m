function canonical = parameter_name(names, name, owner)
% A parameter's name as the host spells it (the host ignores case), or the
% host's error for a parameter the block or system does not have.
i = find(strcmpi(names, name), 1);
if isempty(i)
  error('Simulink:Commands:ParamUnknown', '%s does not have a parameter named ''%s''', owner, name);
end
canonical = names{i};
end
