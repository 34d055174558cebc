classdef SimOutStandIn
  % What the sim stand-in returns: the logged variables by name, which get
  % answers as the host's simulation output does.
  properties (Access = private)
    names
    values
  end
  methods
    function o = SimOutStandIn(names, values)
      o.names = names;
      o.values = values;
    end
    function value = get(o, name)
      i = find(strcmp(o.names, name), 1);
      if isempty(i)
        error('Simulink:SimulationOutput:NoVariable', 'The simulation output has no variable %s.', name);
      end
      value = o.values{i};
    end
  end
end
