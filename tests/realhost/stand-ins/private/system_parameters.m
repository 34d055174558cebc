function names = system_parameters()
% The parameters of a model or library the stand-ins play.
names = {'Solver', 'SolverType', 'FixedStep', 'StopTime', 'StartTime', 'SaveTime', 'ReturnWorkspaceOutputs', ...
         'Lock', 'EnableLBRepository'};
end
